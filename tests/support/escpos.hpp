#pragma once
// The ESC/POS pieces a 48-column receipt job is made of, for tests that state
// the exact bytes of a job.

#include <string>

namespace dz::test::escpos {

// What every job starts with: default line spacing, then code page 850.
inline const std::string kInit("\x1b\x32\x1b\x74\x02", 5);
// GS V 0: the full cut.
inline const std::string kCut("\x1d\x56\x00", 3);
// A dashed rule across the 48 columns, with its line end.
inline const std::string kRule = std::string(48, '-') + "\n";

// DLE EOT 1, 2 and 4: the status asked before a job, each after the last one's reply.
inline const std::string kStatusRequests("\x10\x04\x01\x10\x04\x02\x10\x04\x04", 9);
// All a printer that never answers is asked: DLE EOT 1.
inline const std::string kFirstStatusRequest("\x10\x04\x01", 3);

// GS ( H fn 48: the process-ID request at the end of a job, for a four-character id.
inline std::string process_id_request(const std::string& id) {
    return std::string("\x1d\x28\x48\x06\x00\x30\x30", 7) + id;
}

// ESC ! n: the print mode (0x01 condensed, 0x08 bold, 0x20 double width).
inline std::string mode(int n) { return std::string("\x1b\x21", 2) + static_cast<char>(n); }

// Content centred in the 48 columns, the odd blank on the right.
inline std::string centred(const std::string& content) {
    const std::size_t front = (48 - content.size()) / 2;
    return std::string(front, ' ') + content + std::string(48 - content.size() - front, ' ');
}

// Seven blank lines to bring the last line past the blade, then the cut.
inline std::string cut() {
    std::string s;
    for (int i = 0; i < 7; ++i) s += " \n";
    return s + kCut;
}

}  // namespace dz::test::escpos
