// The login throttle on a clock of the test's own: delays by failures, the
// lockout and its end, the name's capped delay, what a success resets, and
// how much it remembers. Then its waits on a fiber.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fiber_thread.hpp"
#include "web/LoginThrottle.hpp"

namespace dz::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = LoginThrottle::Clock;
using Kind = LoginThrottle::Decision::Kind;

// Far from the clock's epoch, so "long ago" means long ago.
const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(100);

// What an attempt waits before it is verified; nothing for a refusal.
milliseconds delay_of(const LoginThrottle::Decision& d, Clock::time_point now) {
    if (d.kind != Kind::wait) return milliseconds(0);
    return std::chrono::duration_cast<milliseconds>(d.until - now);
}

// One wrong attempt, checked and settled at `now`; what the check said.
LoginThrottle::Decision fail(LoginThrottle& throttle, std::string_view address,
                             std::string_view user, Clock::time_point now) {
    const auto d = throttle.check(address, user, now);
    if (d.kind != Kind::refuse) throttle.record_failure(address, user, d.reserved, now);
    return d;
}

TEST(LoginThrottle, EachFailurePastTheFreeOnesDoublesTheAddressDelayUpToItsCap) {
    LoginThrottle throttle;
    std::vector<long> delays;
    auto now = kStart;
    for (int i = 0; i < 12; ++i) {
        const auto d = fail(throttle, "192.168.0.31", "user" + std::to_string(i), now);
        ASSERT_NE(d.kind, Kind::refuse) << "attempt " << i;
        delays.push_back(delay_of(d, now).count());
        now += delay_of(d, now) + milliseconds(10);
    }
    // Each attempt under another name: only the address's own count delays.
    EXPECT_EQ(delays, (std::vector<long>{0, 0, 0, 0, 0, 250, 500, 1000, 2000, 4000, 4000, 4000}));
}

TEST(LoginThrottle, TwentyFailuresLockTheAddressOutAndItsEndDelaysFromTheFirstAttempt) {
    LoginThrottle throttle;
    auto now = kStart;
    // A name of its own each time: only the address's count matters here.
    const auto name = [](int i) { return "user" + std::to_string(i); };
    for (int i = 1; i < 20; ++i) {
        const auto d = throttle.check("10.0.0.9", name(i), now);
        ASSERT_NE(d.kind, Kind::refuse) << "failure " << i;
        EXPECT_FALSE(throttle.record_failure("10.0.0.9", name(i), d.reserved, now)) << i;
        now += seconds(5);
    }
    const auto last = throttle.check("10.0.0.9", name(20), now);
    EXPECT_TRUE(throttle.record_failure("10.0.0.9", name(20), last.reserved, now));

    // Locked: refused at once, Retry-After counting down to the end.
    const auto locked = throttle.check("10.0.0.9", "ana", now + seconds(1));
    EXPECT_EQ(locked.kind, Kind::refuse);
    EXPECT_EQ(locked.retry_after, seconds(599));
    EXPECT_FALSE(locked.reserved);
    // A clock read just before another thread's failure locked the address
    // still says no more than the lockout.
    EXPECT_EQ(throttle.check("10.0.0.9", "ana", now - milliseconds(3)).retry_after, seconds(600));
    const auto almost = throttle.check("10.0.0.9", "ana", now + milliseconds(599'500));
    EXPECT_EQ(almost.kind, Kind::refuse);
    EXPECT_EQ(almost.retry_after, seconds(1));
    // Another address is not concerned.
    EXPECT_EQ(throttle.check("10.0.0.10", "ana", now + seconds(1)).kind, Kind::pass);

    // Over: the next attempt is verified, after the first delay, not free.
    const auto after = now + seconds(600);
    const auto d = throttle.check("10.0.0.9", "ana", after);
    EXPECT_EQ(d.kind, Kind::wait);
    EXPECT_EQ(delay_of(d, after), milliseconds(250));
    throttle.record_success("10.0.0.9", d.reserved);
    EXPECT_EQ(throttle.check("10.0.0.9", "ana", after + seconds(1)).kind, Kind::pass);
}

TEST(LoginThrottle, AttemptsInFlightCountAsFailuresUntilSettled) {
    LoginThrottle throttle;
    const auto now = kStart;
    fail(throttle, "10.0.0.7", "ana", now);
    std::vector<LoginThrottle::Decision> open;
    open.reserve(25);
    for (int i = 0; i < 25; ++i) open.push_back(throttle.check("10.0.0.7", "ana", now));
    // One failure behind them: 4 more free, 15 delayed, then refused unverified.
    for (int i = 0; i < 25; ++i) {
        const Kind expected = i < 4 ? Kind::pass : i < 19 ? Kind::wait : Kind::refuse;
        EXPECT_EQ(open[i].kind, expected) << "attempt " << i;
        EXPECT_EQ(open[i].reserved, expected != Kind::refuse) << "attempt " << i;
    }
    EXPECT_EQ(delay_of(open[18], now), milliseconds(4000));
    // Abandoned unverified, they count no more.
    for (const auto& d : open) {
        if (d.reserved) throttle.forget_attempt("10.0.0.7");
    }
    EXPECT_EQ(throttle.check("10.0.0.7", "ana", now).kind, Kind::pass);
}

TEST(LoginThrottle, TheNameDelayIsCappedNeverLocksAndSparesAddressesWithoutFailures) {
    LoginThrottle throttle;
    auto now = kStart;
    // A thousand addresses, one failure each, all for "ana".
    for (int i = 0; i < 1000; ++i) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i);
        ASSERT_EQ(fail(throttle, address, "ana", now).kind, Kind::pass) << address;
        now += milliseconds(100);
    }
    // Their second tries wait for the name, two seconds at most, never refused.
    const auto second = throttle.check("10.1.0.1", "ana", now);
    EXPECT_EQ(second.kind, Kind::wait);
    EXPECT_EQ(delay_of(second, now), milliseconds(2000));
    // The real user's device, which never failed, goes straight to its check.
    EXPECT_EQ(throttle.check("192.168.0.31", "ana", now).kind, Kind::pass);
    // Another name from an address with a failure waits for the address only (none yet).
    EXPECT_EQ(throttle.check("10.1.0.2", "bruno", now).kind, Kind::pass);
}

TEST(LoginThrottle, SuccessResetsTheAddressButNotTheName) {
    LoginThrottle throttle;
    auto now = kStart;
    for (int i = 0; i < 8; ++i) {
        const auto d = fail(throttle, "10.0.0.5", "ana", now);
        now += delay_of(d, now);
    }
    const auto right = throttle.check("10.0.0.5", "ana", now);
    EXPECT_EQ(right.kind, Kind::wait);  // a right password waits like a wrong one
    throttle.record_success("10.0.0.5", right.reserved);
    EXPECT_EQ(throttle.check("10.0.0.5", "ana", now).kind, Kind::pass);
    EXPECT_EQ(throttle.tracked_addresses(), 0U);

    // One new failure: the address is at one, but the name at nine, its cap.
    fail(throttle, "10.0.0.5", "ana", now);
    const auto d = throttle.check("10.0.0.5", "ana", now);
    EXPECT_EQ(d.kind, Kind::wait);
    EXPECT_EQ(delay_of(d, now), milliseconds(2000));
}

TEST(LoginThrottle, FailuresAreForgottenTenMinutesAfterTheLast) {
    LoginThrottle throttle;
    auto now = kStart;
    for (int i = 0; i < 9; ++i) {
        const auto d = fail(throttle, "10.0.0.4", "ana", now);
        now += delay_of(d, now);
    }
    EXPECT_EQ(throttle.check("10.0.0.4", "ana", now).kind, Kind::wait);
    throttle.forget_attempt("10.0.0.4");
    now += seconds(601);
    EXPECT_EQ(throttle.check("10.0.0.4", "ana", now).kind, Kind::pass);
    throttle.forget_attempt("10.0.0.4");
    // A failure elsewhere then sweeps the forgotten entries of its shard.
    for (int i = 0; i < 2000; ++i) fail(throttle, "10.9.0." + std::to_string(i), "x", now);
    EXPECT_EQ(throttle.tracked_addresses(), 2000U);
}

TEST(LoginThrottle, AFloodOfAddressesAndNamesStaysWithinTheCaps) {
    LoginLimits limits;
    limits.max_addresses = 640;
    limits.max_users = 320;
    LoginThrottle throttle(limits);
    const auto now = kStart;
    for (int i = 0; i < 20000; ++i) {
        const std::string address = "fd00::" + std::to_string(i);
        throttle.record_failure(address, "name-" + std::to_string(i), false, now);
    }
    // Every shard full, none past its share.
    EXPECT_EQ(throttle.tracked_addresses(), 640U);
    EXPECT_EQ(throttle.tracked_users(), 320U);
    // The newest are kept: the last address still has its failure.
    throttle.record_failure("fd00::19999", "ana", false, now);
    for (int i = 0; i < 3; ++i) fail(throttle, "fd00::19999", "ana", now);
    EXPECT_EQ(throttle.check("fd00::19999", "ana", now).kind, Kind::wait);
}

TEST(LoginThrottle, ADelaySuspendsTheFiberAndEndsWhenDelaysAreReleased) {
    LoginLimits limits;
    limits.free_failures = 0;
    limits.first_delay = std::chrono::hours(1);
    limits.max_delay = std::chrono::hours(1);
    LoginThrottle throttle(limits);
    throttle.record_failure("10.0.0.3", "ana", false);

    test::FiberThread thread;
    bool delayed = false;
    auto done = thread.run([&] {
        auto attempt = throttle.admit("10.0.0.3", "ana");
        delayed = attempt.delayed();
        attempt.failed();
    });
    // While it waits its hour, the thread goes on serving.
    EXPECT_TRUE(thread.responsive(seconds(10)));
    EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout);
    throttle.release_delays();
    ASSERT_EQ(done.wait_for(seconds(60)), std::future_status::ready);
    done.get();
    EXPECT_TRUE(delayed);
    // Released for good: later delays pass at once, refusals stay.
    EXPECT_TRUE(throttle.admit("10.0.0.3", "ana").delayed());
}

TEST(LoginThrottle, AnAttemptLeftUnsettledIsForgotten) {
    LoginThrottle throttle;
    throttle.record_failure("10.0.0.2", "ana", false);
    for (int i = 0; i < 30; ++i) {
        const auto attempt = throttle.admit("10.0.0.2", "ana");
        ASSERT_FALSE(attempt.delayed()) << i;  // never more than one in flight
        ASSERT_FALSE(attempt.refused()) << i;
    }
}

}  // namespace
}  // namespace dz::web
