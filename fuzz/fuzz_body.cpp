// Body binding on any bytes: the first line is the Content-Type header, the
// rest the body. Binding either succeeds or raises dz::Error with a message;
// nothing else escapes. A bound record, written and bound again, writes the
// same text (writing and binding agree on every value they let through).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "fuzz_check.hpp"
#include "model/body_binding.hpp"
#include "model/record_io.hpp"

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
    return 0;
}
