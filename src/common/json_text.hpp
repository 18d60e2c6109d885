#pragma once
// Byte-exact JSON text writers. The devices compare these texts, so every
// escaping flavour and the number format are ours, not a library's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dz::json {

// List texts rendered from result sets: escapes " \ / \b \f \n \r \t only;
// every other byte (other control characters, UTF-8) is copied unchanged.
void append_list_string(std::string& out, std::string_view text);
// The same into a buffer of at least list_string_room(text.size()) bytes;
// returns the end of what it wrote. Bytes between that end and the end of the
// room may be overwritten.
[[nodiscard]] constexpr std::size_t list_string_room(std::size_t size) noexcept {
    return 2 * size + 10;
}
char* write_list_string(char* dst, std::string_view text) noexcept;

// Object writer and answer envelopes: escapes " \ and every control character
// (\b \t \n \f \r, the rest as \u00xx in lower-case hex); the solidus stays.
void append_object_string(std::string& out, std::string_view text);

// General number format: up to 15 significant digits, "." as decimal mark, no
// trailing zeros, fixed notation when 1E-5 <= |v| and the integer part has at
// most 15 digits, otherwise scientific as in 1E-6 or 1.5E20.
void append_general(std::string& out, double value);
[[nodiscard]] std::string general(double value);

// A JSON number in the general format; values that JSON cannot carry (NaN,
// infinities) are written as null.
void append_number(std::string& out, double value);

// A decimal in the store's text form ([-]digits[.digits], as numeric prints)
// as append_number would write the nearest double. One of at most 15
// significant digits comes back unchanged from that trip, so it is written
// from its own digits; the rest (and NaN, Infinity) go through the double.
void append_decimal(std::string& out, std::string_view text);
// append_decimal's own way for a decimal already split into its digits (whole
// not empty, digits only in both): into a buffer of at least
// kShortDecimalRoom bytes, returning the end of what it wrote, or nullptr for
// a value that has to go through the double.
inline constexpr std::size_t kShortDecimalRoom = 24;
char* write_short_decimal(char* dst, bool negative, std::string_view whole,
                          std::string_view fraction) noexcept;

// Compact JSON writer for the error object and records: no blanks, members in
// the order written, strings escaped as append_object_string.
class ObjectWriter {
  public:
    ObjectWriter& begin_object();
    ObjectWriter& end_object();
    ObjectWriter& begin_array();
    ObjectWriter& end_array();
    ObjectWriter& key(std::string_view name);
    ObjectWriter& string(std::string_view text);
    ObjectWriter& integer(std::int64_t value);
    ObjectWriter& number(double value);
    ObjectWriter& boolean(bool value);
    ObjectWriter& null();

    [[nodiscard]] const std::string& text() const noexcept { return out_; }
    [[nodiscard]] std::string take() noexcept { return std::move(out_); }

  private:
    void separate();

    std::string out_;
    std::vector<bool> first_;  // one entry per open container
    bool after_key_ = false;
};

}  // namespace dz::json
