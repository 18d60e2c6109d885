#include "web/Idempotency.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/error.hpp"
#include "common/text.hpp"

namespace dz::web {

namespace {

bool printable(char c) noexcept { return c >= 0x20 && c <= 0x7E; }

constexpr std::string_view kJson = "application/json";

// Whether a Content-Type names JSON in UTF-8 (letter case and blanks as the
// client's library writes them; the charset quoted, given or left out).
bool json_in_utf8(std::string_view content_type) {
    std::size_t semi = content_type.find(';');
    if (!iequals(trim(content_type.substr(0, semi)), kJson)) return false;
    bool charset = false;
    while (semi != std::string_view::npos) {
        content_type.remove_prefix(semi + 1);
        semi = content_type.find(';');
        const std::string_view parameter = trim(content_type.substr(0, semi));
        if (parameter.empty()) continue;  // "application/json;" names no parameter
        const auto eq = parameter.find('=');
        if (charset || eq == std::string_view::npos ||
            !iequals(trim(parameter.substr(0, eq)), "charset"))
            return false;
        std::string_view value = trim(parameter.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!iequals(value, "utf-8")) return false;
        charset = true;
    }
    return true;
}

}  // namespace

std::string_view content_type_print(std::string_view content_type) {
    return json_in_utf8(content_type) ? kJson : content_type;
}

std::optional<std::string> parse_idempotency_key(std::string_view value) {
    std::string key;
    if (!value.empty() && value.front() == '"') {
        // sf-string: the closing quote ends the value; a backslash escapes only " and \.
        std::size_t i = 1;
        for (; i < value.size() && value[i] != '"'; ++i) {
            char c = value[i];
            if (c == '\\') {
                if (++i == value.size() || (value[i] != '"' && value[i] != '\\'))
                    return std::nullopt;
                c = value[i];
            } else if (!printable(c)) {
                return std::nullopt;
            }
            key += c;
        }
        if (i + 1 != value.size()) return std::nullopt;  // no closing quote, or text after it
    } else {
        for (const char c : value) {
            if (!printable(c) || c == ' ') return std::nullopt;
        }
        key = value;
    }
    if (key.empty() || key.size() > kMaxIdempotencyKeyLength) return std::nullopt;
    return key;
}

RequestPrint request_print(const Request& request) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    RequestPrint print{};
    unsigned int length = 0;
    // Each part ends with its length, so no two requests hash the same bytes.
    const auto part = [&](std::string_view text) {
        const std::uint64_t size = text.size();
        return EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 &&
               EVP_DigestUpdate(ctx.get(), &size, sizeof size) == 1;
    };
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 || !part(request.method) ||
        !part(request.target) || !part(content_type_print(request.headers.get("Content-Type"))) ||
        !part(request.body) || EVP_DigestFinal_ex(ctx.get(), print.data(), &length) != 1 ||
        length != print.size()) {
        throw Error("Exception", "SHA-256 of the request failed");
    }
    return print;
}

IdempotencyStore::Claim IdempotencyStore::claim(const std::string& key, const RequestPrint& print,
                                                Clock::time_point now) {
    std::unique_lock lock(mutex_);
    evict(now, false);
    const auto deadline = Clock::now() + limits_.wait;
    for (;;) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            evict(now, true);
            const std::uint64_t serial = ++next_serial_;
            entries_.emplace(key, Entry{print, serial, now, true, {}});
            order_.emplace_back(key, serial);
            return {Outcome::Perform, {}};
        }
        const Entry& entry = found->second;
        if (entry.print != print) return {Outcome::Mismatch, {}};
        if (!entry.running) return {Outcome::Replay, entry.kept};
        // The first request still runs: wait for its answer, or for it to be
        // abandoned (then this request performs it).
        if (finished_.wait_until(lock, deadline) == std::cv_status::timeout) {
            const auto again = entries_.find(key);
            if (again != entries_.end() && again->second.running && again->second.print == print)
                return {Outcome::Busy, {}};
        }
    }
}

void IdempotencyStore::finish(const std::string& key, KeptAnswer answer) {
    {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return;
        found->second.running = false;
        found->second.kept = std::move(answer);
        finished_.notify_all();
    }
}

bool IdempotencyStore::running(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.running;
}

bool IdempotencyStore::holds(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

void IdempotencyStore::abandon(const std::string& key) {
    {
        const std::lock_guard lock(mutex_);
        entries_.erase(key);
        finished_.notify_all();
    }
}

std::size_t IdempotencyStore::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

void IdempotencyStore::evict(Clock::time_point now, bool making_room) {
    // A running entry stops the sweep: it is younger than any request's time
    // limit, and the in-flight cap bounds how many of them there can be.
    while (!order_.empty()) {
        const auto& [key, serial] = order_.front();
        const auto found = entries_.find(key);
        if (found == entries_.end() || found->second.serial != serial) {
            order_.pop_front();  // abandoned, or claimed again later
            continue;
        }
        const bool expired = now - found->second.created >= limits_.max_age;
        const bool surplus = making_room && entries_.size() >= limits_.max_keys;
        if (found->second.running || (!expired && !surplus)) break;
        entries_.erase(found);
        order_.pop_front();
    }
}

}  // namespace dz::web
