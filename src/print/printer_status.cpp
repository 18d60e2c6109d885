/*
 * Builds the bytes a printer is asked around a job and reads its answers, leaving the port to the
 * caller. Status replies reach status_refusal by position, in the order of kStatusQuestions. The
 * id from next_process_id is meant for both process_id_request and a ProcessIdWatch, which is then
 * fed whatever arrives until the response is found.
 */
#include "print/printer_status.hpp"

#include <atomic>

#include "common/env.hpp"

namespace dz::print {

std::string_view delivery_name(Delivery delivery) noexcept {
    return delivery == Delivery::confirmed ? "confirmed" : "sent";
}

std::chrono::milliseconds status_budget_setting() {
    static const std::chrono::milliseconds budget(
        env_number("DAZAVUD_PRINTER_STATUS_MS", 0, 3000)
            .value_or(static_cast<std::size_t>(kDefaultStatusBudget.count())));
    return budget;
}

std::string status_request(unsigned char n) { return {'\x10', '\x04', static_cast<char>(n)}; }

std::optional<std::string_view> status_refusal(std::span<const unsigned char> replies) noexcept {
    const auto reply = [&](std::size_t i) -> unsigned {
        return i < replies.size() ? replies[i] : 0x12U;  // not answered: nothing to say
    };
    const unsigned printer = reply(0);
    const unsigned cause = reply(1);
    const unsigned paper = reply(2);
    if ((cause & 0x04U) != 0) return kTampaAberta;
    // Both paper bits must be on: 0x72 & 0x60 is 0x60 and refuses, while a near-end 0x1E gives 0
    // and prints.
    if ((cause & 0x20U) != 0 || (paper & 0x60U) == 0x60U) return kSemPapel;
    if ((cause & 0x40U) != 0) return kComErro;
    if ((printer & 0x08U) != 0 || (cause & 0x08U) != 0) return kForaDeLinha;
    return std::nullopt;
}

std::string process_id_request(std::string_view id) {
    // The explicit length keeps the zero byte, where a plain C string would end.
    std::string request("\x1d\x28\x48\x06\x00\x30\x30", 7);
    request.append(id);
    return request;
}

std::string next_process_id() {
    static std::atomic<unsigned> last{0};
    const unsigned n = last.fetch_add(1, std::memory_order_relaxed) % 9999U + 1U;
    std::string id(4, '0');
    // Fills from the right, so 42 becomes "0042".
    for (unsigned rest = n, i = 4; i-- > 0; rest /= 10) id[i] = static_cast<char>('0' + rest % 10);
    return id;
}

ProcessIdWatch::ProcessIdWatch(std::string_view id) : expected_{'\x37', '\x22'} {
    expected_.append(id);
    expected_.push_back('\0');
}

bool ProcessIdWatch::feed(std::string_view bytes) {
    seen_.append(bytes);
    if (seen_.find(expected_) != std::string::npos) return true;
    // Keep only what could still begin the response.
    if (seen_.size() >= expected_.size()) seen_.erase(0, seen_.size() - (expected_.size() - 1));
    return false;
}

}  // namespace dz::print
