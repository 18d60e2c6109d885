#pragma once
// In-memory sessions keyed by the "dtsessionid" cookie. Ids come from the
// kernel's CSPRNG. Lapsed sessions are purged periodically and the table is
// capped, evicting the least recently used, so it never grows without bound.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dz::web {

struct LoggedUser {
    std::string user_name;
    std::chrono::system_clock::time_point logged_at{};
    std::string realm;

    [[nodiscard]] bool logged() const noexcept {
        return !user_name.empty() && logged_at != std::chrono::system_clock::time_point{};
    }
};

class SessionTable {
  public:
    using Clock = std::chrono::steady_clock;

    // lifetime_minutes 0 means the 60-minute idle lapse.
    explicit SessionTable(int lifetime_minutes = 0, std::size_t max_sessions = 10000);

    struct Found {
        std::string id;   // the session's id (existing, or new)
        LoggedUser user;  // the logged user, if any
    };

    // Finds the live session named by the cookie value (marking it used) or
    // starts a new one.
    Found find_or_start(std::string_view cookie_id, Clock::time_point now = Clock::now());
    void set_user(std::string_view id, LoggedUser user);
    void remove(std::string_view id);
    [[nodiscard]] std::size_t size() const;

    // "DT" and 32 upper-case hexadecimal digits from getrandom.
    [[nodiscard]] static std::string new_id();

  private:
    struct Entry {
        LoggedUser user;
        Clock::time_point last_used;
        std::list<std::string>::iterator lru;  // position in lru_, most recent first
    };

    [[nodiscard]] bool lapsed(const Entry& entry, Clock::time_point now) const;
    void purge_locked(Clock::time_point now);
    void erase_locked(std::unordered_map<std::string, Entry>::iterator it);

    std::chrono::minutes lapse_;
    std::size_t max_sessions_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> table_;
    std::list<std::string> lru_;
    Clock::time_point next_purge_;
};

// Fills a buffer from the kernel's CSPRNG; throws dz::Error if it cannot.
void secure_random(void* data, std::size_t size);

// A GUID text in braces with upper-case digits, from secure_random.
[[nodiscard]] std::string guid_text();

}  // namespace dz::web
