#pragma once
// Slows down password guessing: failed logins are counted per client address
// (the connection's own peer, never a header) and per user name, and an
// attempt from an address or for a name with failures behind it is answered
// only after a delay, or, from an address with too many, refused at once
// without its credentials being looked at.
//
// The numbers, and why:
//   - 5 failures per address are free: a waiter mistyping on a tablet never
//     waits. Each further attempt from it waits 250 ms, doubled per failure up
//     to 4 s, so a script on one address is down to one guess per 4 s within
//     ten failures, while a person who typed wrong a few times waits seconds.
//     4 s stays well under a device's request time-out and under the server's
//     wait for running requests when it stops (30 s).
//   - 20 failures from an address, with no gap of 10 minutes between them,
//     lock it out for 10 minutes: answered 429 with Retry-After at once. After
//     that its next attempts are delayed again from the first one on, so one
//     address gets about 15 guesses per 10 minutes, never more.
//   - Attempts in flight count as failures until they are settled, so opening
//     many connections at once buys no extra free or short-delayed guesses;
//     one address never holds more than 20 delayed requests.
//   - Per user name, from 5 failures on (from any addresses), a delay of
//     250 ms doubled up to 2 s, and no lockout: an attacker elsewhere can only
//     make a real user wait a couple of seconds, never lock them out. A client
//     address with no failures of its own is not delayed for the name at all
//     (the devices, which log in on every request, never notice an attack);
//     an attacker's address passes that way only until its first failure.
//   - Success resets the address's count (not the name's: an attacker must
//     not profit from the real user's logins).
//   - Memory: at most 16,384 addresses and 4,096 names (64 shards each, the
//     least recently failing entry of a full shard forgotten first); entries
//     are forgotten 10 minutes after their last failure once not locked.
// An IPv6 client may hold many addresses; the name's delay still applies to
// each of them after its first failure.
//
// Hot path: a login from an address whose shard has nothing recorded reads
// one atomic counter of that shard and takes no lock; otherwise it takes that
// shard's lock only, never one shared by every thread. A delay suspends the
// request's fiber (a thread blocks only off fibers, as in tests), and
// release_delays() ends every delay at once, for a server that stops.
//
// DAZAVUD_LOGIN_FREE_FAILURES, DAZAVUD_LOGIN_FIRST_DELAY_MS,
// DAZAVUD_LOGIN_MAX_DELAY_MS, DAZAVUD_LOGIN_LOCKOUT_FAILURES and
// DAZAVUD_LOGIN_LOCKOUT_SECONDS override the address figures.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/fiber.hpp"

namespace dz::web {

struct LoginLimits {
    std::size_t free_failures = 5;
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{4000};
    std::size_t lockout_failures = 20;
    std::chrono::seconds window{600};  // a failure is forgotten this long after the last one
    std::chrono::seconds lockout{600};
    std::size_t user_free_failures = 5;
    std::chrono::milliseconds user_max_delay{2000};
    std::size_t max_addresses = 16384;
    std::size_t max_users = 4096;

    // The defaults above, with the address figures the environment sets.
    [[nodiscard]] static LoginLimits from_environment();
};

class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(LoginLimits limits = {});
    ~LoginThrottle();
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // What an attempt must do before its credentials are verified.
    struct Decision {
        enum class Kind { pass, wait, refuse };
        Kind kind = Kind::pass;
        Clock::time_point until;              // wait: when it may be verified
        std::chrono::seconds retry_after{0};  // refuse: the Retry-After value
        bool reserved = false;                // counted in flight: settle it with a record_ call
    };
    // Decides on one attempt from `address` for `user`.
    [[nodiscard]] Decision check(std::string_view address, std::string_view user,
                                 Clock::time_point now = Clock::now());
    // Settles an attempt whose credentials were wrong; true when this failure
    // locked the address out.
    bool record_failure(std::string_view address, std::string_view user, bool reserved,
                        Clock::time_point now = Clock::now());
    // Settles an attempt whose credentials were right: the address starts afresh.
    void record_success(std::string_view address, bool reserved);
    // Settles an attempt that was never verified (the request ended first).
    void forget_attempt(std::string_view address);

    // One attempt, as a login route runs it: admit() decides and waits out
    // the delay, the route verifies the credentials unless refused(), then
    // calls failed() or succeeded(); an attempt left unsettled is forgotten.
    // The address and name are the caller's: they must outlive the attempt.
    class Attempt {
      public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt();

        // Answer 429 with Retry-After: retry_after(), without verifying.
        [[nodiscard]] bool refused() const noexcept { return refused_; }
        [[nodiscard]] std::chrono::seconds retry_after() const noexcept { return retry_after_; }
        [[nodiscard]] bool delayed() const noexcept { return delayed_; }
        // True when this failure locked the address out.
        bool failed();
        void succeeded();

      private:
        friend class LoginThrottle;
        Attempt(LoginThrottle* throttle, std::string_view address, std::string_view user) noexcept;
        LoginThrottle* throttle_;
        std::string_view address_;
        std::string_view user_;
        bool refused_ = false;
        bool delayed_ = false;
        bool reserved_ = false;
        bool settled_ = false;
        std::chrono::seconds retry_after_{0};
    };
    [[nodiscard]] Attempt admit(std::string_view address, std::string_view user);

    // Ends every delay now and lets later ones pass at once (the server stops).
    void release_delays();

    // Addresses and names tracked now (for tests and the metrics page).
    [[nodiscard]] std::size_t tracked_addresses() const noexcept;
    [[nodiscard]] std::size_t tracked_users() const noexcept;
    [[nodiscard]] const LoginLimits& limits() const noexcept { return limits_; }

  private:
    static constexpr std::size_t kShards = 64;

    struct AddressEntry {
        std::size_t failures = 0;
        std::size_t pending = 0;  // attempts admitted and not yet settled
        Clock::time_point last_failure;
        Clock::time_point locked_until;
        std::list<std::string>::iterator lru;  // position in the shard's lru, most recent first
    };
    struct UserEntry {
        std::size_t failures = 0;
        Clock::time_point last_failure;
        std::list<std::string>::iterator lru;
    };
    template <class Entry>
    struct alignas(64) Shard {
        std::atomic<std::size_t> size{0};  // entries, read without the lock
        std::mutex mutex;
        fiber::Condition released;  // wakes the delayed attempts of release_delays()
        std::unordered_map<std::string, Entry> table;
        std::list<std::string> lru;
    };
    using AddressShard = Shard<AddressEntry>;
    using UserShard = Shard<UserEntry>;

    [[nodiscard]] AddressShard& address_shard(std::string_view address) const noexcept;
    [[nodiscard]] UserShard& user_shard(std::string_view user) const noexcept;
    [[nodiscard]] std::chrono::milliseconds address_delay(std::size_t position) const noexcept;
    [[nodiscard]] std::chrono::milliseconds user_delay(std::string_view user,
                                                       Clock::time_point now) const;
    void settle(std::string_view address);
    // Waits until `until` on the address's shard, unless the delays are released.
    void wait(std::string_view address, Clock::time_point until);

    LoginLimits limits_;
    std::size_t max_per_address_shard_;
    std::size_t max_per_user_shard_;
    std::unique_ptr<AddressShard[]> addresses_;
    std::unique_ptr<UserShard[]> users_;
    std::atomic<bool> released_{false};
};

}  // namespace dz::web
