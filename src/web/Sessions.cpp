#include "web/Sessions.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/error.hpp"

namespace dz::web {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr auto kPurgeEvery = std::chrono::minutes(1);

std::string hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHexUpper[data[i] >> 4]);
        out.push_back(kHexUpper[data[i] & 0x0F]);
    }
    return out;
}

}  // namespace

void secure_random(void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("ESessionError", "No secure random source available");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string guid_text() {
    std::array<std::uint8_t, 16> bytes{};
    secure_random(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string h = hex(bytes.data(), bytes.size());
    // Built in place: an operator+ chain starting with a literal draws a false
    // -Wrestrict from GCC 12 at -O3.
    std::string text;
    text.reserve(38);
    const std::string_view v(h);
    text.append("{").append(v.substr(0, 8)).append("-").append(v.substr(8, 4)).append("-");
    text.append(v.substr(12, 4))
        .append("-")
        .append(v.substr(16, 4))
        .append("-")
        .append(v.substr(20))
        .append("}");
    return text;
}

SessionTable::SessionTable(int lifetime_minutes, std::size_t max_sessions)
    : lapse_(lifetime_minutes > 0 ? lifetime_minutes : 60),
      max_sessions_(max_sessions > 0 ? max_sessions : 1),
      next_purge_(Clock::now() + kPurgeEvery) {}

std::string SessionTable::new_id() {
    std::array<std::uint8_t, 16> bytes{};
    secure_random(bytes.data(), bytes.size());
    return "DT" + hex(bytes.data(), bytes.size());
}

bool SessionTable::lapsed(const Entry& entry, Clock::time_point now) const {
    // "More than N whole minutes": 60 minutes and 59 seconds is still alive.
    return std::chrono::duration_cast<std::chrono::minutes>(now - entry.last_used) > lapse_;
}

void SessionTable::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
    lru_.erase(it->second.lru);
    table_.erase(it);
}

void SessionTable::purge_locked(Clock::time_point now) {
    // The least recently used sit at the back; stop at the first live one.
    while (!lru_.empty()) {
        const auto it = table_.find(lru_.back());
        if (!lapsed(it->second, now)) break;
        erase_locked(it);
    }
    next_purge_ = now + kPurgeEvery;
}

SessionTable::Found SessionTable::find_or_start(std::string_view cookie_id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now >= next_purge_) purge_locked(now);
    if (!cookie_id.empty()) {
        const auto it = table_.find(std::string(cookie_id));
        if (it != table_.end()) {
            if (!lapsed(it->second, now)) {
                it->second.last_used = now;
                lru_.splice(lru_.begin(), lru_, it->second.lru);
                return {it->first, it->second.user};
            }
            erase_locked(it);
        }
    }
    while (table_.size() >= max_sessions_) erase_locked(table_.find(lru_.back()));
    std::string id = new_id();
    lru_.push_front(id);
    table_.emplace(id, Entry{LoggedUser{}, now, lru_.begin()});
    return {std::move(id), LoggedUser{}};
}

void SessionTable::set_user(std::string_view id, LoggedUser user) {
    std::lock_guard lock(mutex_);
    const auto it = table_.find(std::string(id));
    if (it != table_.end()) it->second.user = std::move(user);
}

void SessionTable::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = table_.find(std::string(id));
    if (it != table_.end()) erase_locked(it);
}

std::size_t SessionTable::size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

}  // namespace dz::web
