/*
 * Tracks failed logins in two sharded hash tables, one by client address and one by user name, and
 * turns the counts into a pass, a delay or a refusal. admit() calls check(), which reserves a
 * place for an address already on record, and then sleeps out the delay; the returned Attempt is
 * settled by failed(), succeeded() or its destructor. Entries are created in record_failure()
 * alone, which also evicts old ones to bound memory. Each shard's mutex guards its table and lru
 * list, which must hold the same keys, while its atomic size lets callers skip the lock when
 * nothing is recorded.
 */
#include "web/LoginThrottle.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/env.hpp"
#include "common/metrics.hpp"

namespace dz::web {

namespace {

// Whole seconds, rounded up, and at least one: what Retry-After says.
std::chrono::seconds seconds_until(LoginThrottle::Clock::time_point until,
                                   LoginThrottle::Clock::time_point now) {
    // 1200 ms left gives 2 s, so a client that obeys does not come back early; a deadline already
    // passed gives 1 s instead of zero or a negative number.
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
}

// first doubled once per step past the free ones, up to cap.
std::chrono::milliseconds doubled(std::chrono::milliseconds first, std::size_t steps,
                                  std::chrono::milliseconds cap) {
    // With 250 ms and a cap of 4000 ms, 0 steps give 250, 1 gives 500 and 4 give 4000. The loop
    // stops at the cap, so a huge step count cannot overflow; the final min cuts an overshoot, as
    // when 300 ms under a cap of 1000 reaches 1200.
    auto delay = first;
    for (std::size_t i = 0; i < steps && delay < cap; ++i) delay *= 2;
    return std::min(delay, cap);
}

// A name is tracked by its first bytes, so a long one claims no more memory.
constexpr std::size_t kNameBytes = 256;
std::string name_key(std::string_view user) { return std::string(user.substr(0, kNameBytes)); }

// Splicing moves the list node without allocating and keeps entry.lru valid, so the entry needs no
// update.
template <class Entry>
void touch(std::list<std::string>& lru, Entry& entry) {
    lru.splice(lru.begin(), lru, entry.lru);
}

}  // namespace

// A variable that yields no number keeps its default. The window, the name limits and the table
// sizes are not read from the environment.
LoginLimits LoginLimits::from_environment() {
    LoginLimits limits;
    limits.free_failures =
        env_number("DAZAVUD_LOGIN_FREE_FAILURES", 0, 1000).value_or(limits.free_failures);
    if (const auto ms = env_number("DAZAVUD_LOGIN_FIRST_DELAY_MS", 1, 60000)) {
        limits.first_delay = std::chrono::milliseconds(*ms);
    }
    if (const auto ms = env_number("DAZAVUD_LOGIN_MAX_DELAY_MS", 1, 60000)) {
        limits.max_delay = std::chrono::milliseconds(*ms);
    }
    // A first delay of 5000 ms with the default cap of 4000 raises the cap to 5000; otherwise
    // doubled() would cut even the first delay.
    limits.max_delay = std::max(limits.max_delay, limits.first_delay);
    limits.lockout_failures =
        env_number("DAZAVUD_LOGIN_LOCKOUT_FAILURES", 1, 1000000).value_or(limits.lockout_failures);
    if (const auto seconds = env_number("DAZAVUD_LOGIN_LOCKOUT_SECONDS", 1, 86400)) {
        limits.lockout = std::chrono::seconds(*seconds);
    }
    return limits;
}

// The totals are split evenly: 16,384 addresses over 64 shards make 256 each, 4,096 names make 64.
// At least one entry per shard is kept, because with a limit of 0 the eviction loops would find a
// shard full even when it has a single live entry.
LoginThrottle::LoginThrottle(LoginLimits limits)
    : limits_(limits),
      max_per_address_shard_(std::max<std::size_t>(1, limits.max_addresses / kShards)),
      max_per_user_shard_(std::max<std::size_t>(1, limits.max_users / kShards)),
      addresses_(std::make_unique<AddressShard[]>(kShards)),
      users_(std::make_unique<UserShard[]>(kShards)) {}

LoginThrottle::~LoginThrottle() = default;

LoginThrottle::AddressShard& LoginThrottle::address_shard(std::string_view address) const noexcept {
    return addresses_[std::hash<std::string_view>{}(address) % kShards];
}

// Hashes the same prefix that name_key() stores, so names equal in their first 256 bytes share a
// shard and an entry.
LoginThrottle::UserShard& LoginThrottle::user_shard(std::string_view user) const noexcept {
    return users_[std::hash<std::string_view>{}(user.substr(0, kNameBytes)) % kShards];
}

// position is the number of failures and unsettled attempts ahead of this one. By default 0 to 4
// wait nothing, 5 waits 250 ms, 6 waits 500 ms, and 9 or more wait 4 s.
std::chrono::milliseconds LoginThrottle::address_delay(std::size_t position) const noexcept {
    if (position < limits_.free_failures) return std::chrono::milliseconds(0);
    return doubled(limits_.first_delay, position - limits_.free_failures, limits_.max_delay);
}

// Only reads: an expired entry counts as no failures here and stays until record_failure() evicts
// or resets it. By default the fifth failure on record brings 250 ms and the eighth 2 s, the
// name's cap; a lower max_delay lowers that cap too.
std::chrono::milliseconds LoginThrottle::user_delay(std::string_view user,
                                                    Clock::time_point now) const {
    UserShard& shard = user_shard(user);
    if (shard.size.load(std::memory_order_relaxed) == 0) return std::chrono::milliseconds(0);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.table.find(name_key(user));
    if (found == shard.table.end()) return std::chrono::milliseconds(0);
    const UserEntry& entry = found->second;
    if (now - entry.last_failure > limits_.window || entry.failures < limits_.user_free_failures) {
        return std::chrono::milliseconds(0);
    }
    return doubled(limits_.first_delay, entry.failures - limits_.user_free_failures,
                   std::min(limits_.user_max_delay, limits_.max_delay));
}

LoginThrottle::Decision LoginThrottle::check(std::string_view address, std::string_view user,
                                             Clock::time_point now) {
    Decision decision;
    AddressShard& shard = address_shard(address);
    // Nothing recorded for any address of this shard: the usual case costs one read.
    if (shard.size.load(std::memory_order_relaxed) == 0) return decision;
    std::chrono::milliseconds delay{0};
    {
        // This lock ends with the block, before user_delay() locks the name's shard, so the two
        // are never held together and cannot deadlock.
        std::lock_guard lock(shard.mutex);
        const auto found = shard.table.find(std::string(address));
        if (found == shard.table.end()) return decision;
        AddressEntry& entry = found->second;
        if (entry.locked_until > now) {
            decision.kind = Decision::Kind::refuse;
            // A clock read a moment before another attempt locked the address
            // would say a second past the lockout.
            decision.retry_after =
                std::min(seconds_until(entry.locked_until, now), limits_.lockout);
            return decision;
        }
        if (now - entry.last_failure > limits_.window) entry.failures = 0;
        // Attempts still in flight count as failures, so parallel ones buy nothing.
        const std::size_t position = entry.failures + entry.pending;
        // 12 failures with 8 attempts in flight already make 20, so the next is refused although
        // no lockout has begun. Its Retry-After is only the longest delay, by which time some of
        // those attempts may have been settled.
        if (position >= limits_.lockout_failures) {
            decision.kind = Decision::Kind::refuse;
            decision.retry_after = seconds_until(now + limits_.max_delay, now);
            return decision;
        }
        delay = address_delay(position);
        // Counted under the same lock that read the position, so two parallel attempts cannot get
        // the same one. Refusals return earlier and therefore reserve nothing.
        ++entry.pending;
        decision.reserved = true;
    }
    // Only an address with failures of its own waits for the name's.
    delay = std::max(delay, user_delay(user, now));
    if (delay.count() > 0) {
        decision.kind = Decision::Kind::wait;
        decision.until = now + delay;
    }
    return decision;
}

bool LoginThrottle::record_failure(std::string_view address, std::string_view user, bool reserved,
                                   Clock::time_point now) {
    metrics::add(metrics::login().failed);
    bool locked = false;
    {
        AddressShard& shard = address_shard(address);
        std::lock_guard lock(shard.mutex);
        // Entries of the shard not failing for a whole window go first, then,
        // when it is full, the least recently failing one.
        while (!shard.lru.empty()) {
            // The list's back is the entry that failed longest ago. An entry that is locked or has
            // attempts in flight is not stale, but it can still be evicted when the shard is full
            // and the failing address is new to it.
            const auto oldest = shard.table.find(shard.lru.back());
            const AddressEntry& entry = oldest->second;
            const bool stale = now - entry.last_failure > limits_.window &&
                               entry.locked_until <= now && entry.pending == 0;
            if (!stale && shard.table.size() < max_per_address_shard_) break;
            if (!stale && shard.table.contains(std::string(address))) break;
            shard.table.erase(oldest);
            shard.lru.pop_back();
        }
        auto [it, inserted] = shard.table.try_emplace(std::string(address));
        AddressEntry& entry = it->second;
        if (inserted) {
            shard.lru.push_front(it->first);
            entry.lru = shard.lru.begin();
        } else {
            touch(shard.lru, entry);
        }
        // The entry may be newer than the reservation, since another attempt's success or an
        // eviction can have erased the old one; without the check the unsigned count would wrap.
        if (reserved && entry.pending > 0) --entry.pending;
        if (now - entry.last_failure > limits_.window) entry.failures = 0;
        ++entry.failures;
        entry.last_failure = now;
        // A failure settled during a lockout does not extend it. By default the 20th failure at 0
        // s locks until 600 s and leaves 5 failures dated 600 s: an attempt at 700 s waits 250 ms,
        // and the count starts from zero only after 1200 s.
        if (entry.failures >= limits_.lockout_failures && entry.locked_until <= now) {
            locked = true;
            entry.locked_until = now + limits_.lockout;
            // After the lockout no attempt is free, and the window runs from its end.
            entry.failures = limits_.free_failures;
            entry.last_failure = entry.locked_until;
        }
        shard.size.store(shard.table.size(), std::memory_order_relaxed);
    }
    {
        // The address's lock is already released here. Names have no lockout and no attempts in
        // flight, so age alone makes an entry stale.
        UserShard& shard = user_shard(user);
        std::lock_guard lock(shard.mutex);
        while (!shard.lru.empty()) {
            const auto oldest = shard.table.find(shard.lru.back());
            const bool stale = now - oldest->second.last_failure > limits_.window;
            if (!stale && shard.table.size() < max_per_user_shard_) break;
            if (!stale && shard.table.contains(name_key(user))) break;
            shard.table.erase(oldest);
            shard.lru.pop_back();
        }
        auto [it, inserted] = shard.table.try_emplace(name_key(user));
        UserEntry& entry = it->second;
        if (inserted) {
            shard.lru.push_front(it->first);
            entry.lru = shard.lru.begin();
        } else {
            touch(shard.lru, entry);
        }
        if (now - entry.last_failure > limits_.window) entry.failures = 0;
        ++entry.failures;
        entry.last_failure = now;
        shard.size.store(shard.table.size(), std::memory_order_relaxed);
    }
    if (locked) metrics::add(metrics::login().lockouts);
    return locked;
}

// Erases the whole entry: failures, any lockout and the in-flight count of other attempts, which
// is why those settle without assuming that the entry exists.
void LoginThrottle::record_success(std::string_view address, bool reserved) {
    AddressShard& shard = address_shard(address);
    if (!reserved && shard.size.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(shard.mutex);
    const auto found = shard.table.find(std::string(address));
    if (found == shard.table.end()) return;
    // The list node goes first, because its iterator is stored in the table entry erased next.
    shard.lru.erase(found->second.lru);
    shard.table.erase(found);
    shard.size.store(shard.table.size(), std::memory_order_relaxed);
}

// Gives back only the reservation; failures and their time stay as they were. An entry erased
// meanwhile is no error.
void LoginThrottle::forget_attempt(std::string_view address) {
    AddressShard& shard = address_shard(address);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.table.find(std::string(address));
    if (found != shard.table.end() && found->second.pending > 0) --found->second.pending;
}

void LoginThrottle::wait(std::string_view address, Clock::time_point until) {
    AddressShard& shard = address_shard(address);
    std::unique_lock lock(shard.mutex);
    while (!released_.load() && Clock::now() < until) shard.released.wait_until(lock, until);
}

// The flag is set before each shard's lock is taken. A waiter tests the flag under that lock, so
// it either sees it set or is already waiting when notify_all() comes; no wake-up is lost.
void LoginThrottle::release_delays() {
    released_.store(true);
    for (std::size_t i = 0; i < kShards; ++i) {
        std::lock_guard lock(addresses_[i].mutex);
        addresses_[i].released.notify_all();
    }
}

// Sums the shards one after another without locks, so the total is approximate under load and
// includes expired entries not yet evicted.
std::size_t LoginThrottle::tracked_addresses() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kShards; ++i) n += addresses_[i].size.load();
    return n;
}

std::size_t LoginThrottle::tracked_users() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kShards; ++i) n += users_[i].size.load();
    return n;
}

LoginThrottle::Attempt::Attempt(LoginThrottle* throttle, std::string_view address,
                                std::string_view user) noexcept
    : throttle_(throttle), address_(address), user_(user) {}

// The source is marked settled, so that its destructor does not give back the reservation the new
// object now holds.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(other.throttle_),
      address_(other.address_),
      user_(other.user_),
      refused_(other.refused_),
      delayed_(other.delayed_),
      reserved_(other.reserved_),
      settled_(std::exchange(other.settled_, true)),
      retry_after_(other.retry_after_) {}

// A lock or memory gone while settling leaves one attempt counted in flight
// until the address's entry is forgotten: no reason to end the process.
// NOLINTNEXTLINE(bugprone-exception-escape)
LoginThrottle::Attempt::~Attempt() {
    if (!settled_ && reserved_) throttle_->forget_attempt(address_);
}

// Marked settled first, so the destructor does not release the same reservation again.
bool LoginThrottle::Attempt::failed() {
    settled_ = true;
    return throttle_->record_failure(address_, user_, reserved_);
}

void LoginThrottle::Attempt::succeeded() {
    settled_ = true;
    throttle_->record_success(address_, reserved_);
}

LoginThrottle::Attempt LoginThrottle::admit(std::string_view address, std::string_view user) {
    Attempt attempt(this, address, user);
    const Decision decision = check(address, user);
    // Stored before the wait, so that if waiting ends in an exception the destructor still gives
    // the reservation back.
    attempt.reserved_ = decision.reserved;
    if (decision.kind == Decision::Kind::refuse) {
        metrics::add(metrics::login().refused);
        attempt.refused_ = true;
        attempt.retry_after_ = decision.retry_after;
    } else if (decision.kind == Decision::Kind::wait) {
        metrics::add(metrics::login().delayed);
        attempt.delayed_ = true;
        wait(address, decision.until);
    }
    return attempt;
}

}  // namespace dz::web
