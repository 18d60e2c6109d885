// Body binding on any bytes: the first line is the Content-Type header, the
// rest the body. Binding either succeeds or raises dz::Error with a message;
// nothing else escapes. A bound record, written and bound again, writes the
// same text (writing and binding agree on every value they let through).
// The same bytes, as a name or a note printed on a ticket, print as text on
// every model: no tag acts, no control byte reaches the printer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "fuzz_check.hpp"
#include "model/body_binding.hpp"
#include "model/record_io.hpp"
#include "print/job.hpp"

namespace {

template <class R>
void bind_and_rebind(std::string_view content_type, std::string_view body) {
    R record{};
    try {
        record = dz::model::bind_body<R>(content_type, body);
    } catch (const dz::Error& e) {
        FUZZ_CHECK(e.what()[0] != '\0');
        return;
    }
    const std::string written = dz::model::record_to_json(record);
    R again{};
    try {
        again = dz::model::bind_body<R>("application/json", written);
    } catch (const dz::Error& e) {
        std::fprintf(stderr, "rebinding %s failed: %s\n", written.c_str(), e.what());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(dz::model::record_to_json(again) == written);
}

void print_as_text(std::string_view outside) {
    using dz::print::Family;
    const std::string literal = dz::print::literal(outside);
    const std::string text = dz::print::encode_job(Family::text, literal);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    }
    // Between font tags of the ticket's own, it changes nothing but the text.
    for (const Family family : {Family::esc_pos, Family::esc_bema, Family::daruma, Family::star}) {
        const std::string framed = dz::print::encode_job(family, "<e>" + literal + "</e>");
        const std::string empty = dz::print::encode_job(family, "<e></e>");
        const std::string on = dz::print::encode_job(family, "<e>");
        FUZZ_CHECK(framed.size() == empty.size() + text.size());
        FUZZ_CHECK(framed.compare(on.size(), text.size(), text) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view content_type =
        newline == std::string_view::npos ? std::string_view{} : input.substr(0, newline);
    const std::string_view body =
        newline == std::string_view::npos ? input : input.substr(newline + 1);
    bind_and_rebind<dz::model::TMesasItens>(content_type, body);
    bind_and_rebind<dz::model::TAdicionais>(content_type, body);
    bind_and_rebind<dz::model::TPreferencias>(content_type, body);
    print_as_text(input);
    return 0;
}
