#pragma once
// The write load the stress runs share, whether the devices talk to one server
// or to a balancer in front of several: keep-alive devices adding items,
// add-ons, cancels and kitchen tickets on a few tables, what each device saw,
// and the store's invariants afterwards.
//
// DAZAVUD_STRESS_SCALE (default 1) stretches every load phase.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.hpp"
#include "support/printer_capture.hpp"

namespace dz::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

inline constexpr auto kOperationTimeout = 3s;  // DAZAVUD_DB_OPERATION_TIMEOUT_MS for the server
// An answer may take the operation's time plus a rollback's grace and the trip.
inline constexpr auto kAnswerBound = kOperationTimeout + 2s;
// How long a device repeats a keyed write whose outcome it cannot know, and
// how long it waits between two attempts.
inline constexpr auto kRepeatFor = 20s;
inline constexpr auto kRepeatAfter = 250ms;
inline constexpr int kTables = 6;
inline constexpr int kClients = 64;
inline std::atomic<bool> sample_failures{false};  // keep failure texts from now on

double scale();
Ms scaled(Ms base);
long long ms(Clock::duration d);

HeaderList auth();
int table_of(int id);
std::string item_json(int id);
std::string addon_json(int id);

// What one client saw, merged at the end.
struct Tally {
    std::set<int> added, cancelled;
    std::map<int, int> addons;  // add-ons answered SUCESSO, by item
    // Add-on attempts whose outcome the device cannot know, by item: answered
    // 502/503/504 by the balancer or not answered at all; and first tries
    // whose answer was thrown away on purpose (sent again under their key).
    std::map<int, int> addons_unknown, addons_dropped;
    std::size_t requests = 0, successes = 0, failures = 0, unanswered = 0, dropped = 0;
    // Of the unanswered, those whose connection was closed without an answer
    // before the wait ran out (the rest waited it out). HAProxy closes a
    // keep-alive device's connection so when the instance dies under its request.
    std::size_t cut = 0;
    // The failures by kind: the balancer's own error page (502/503/504), the
    // server's error object or failure text (a JSON object), anything else.
    std::size_t balancer_failures = 0, server_failures = 0, torn = 0;
    Clock::duration slowest{};
    std::vector<Clock::time_point> success_times;
    // Status; 0: closed without an answer, -1: no answer within the wait.
    std::vector<std::pair<Clock::time_point, int>> failure_times;
    std::vector<std::pair<Clock::time_point, std::string>>
        failure_samples;  // a few, for the report
    // When each add-on sent again under its key was answered, by item.
    std::vector<std::pair<Clock::time_point, int>> addon_retries;
    // Keyed writes sent again because the last attempt's outcome was unknown
    // (or it still ran), and the answers marked replayed.
    std::size_t repeats = 0, replayed = 0;
    // Kitchen tickets whose outcome the device cannot know, by table.
    std::vector<std::pair<Clock::time_point, int>> tickets_unknown;

    void merge(const Tally& o);
};

// One keep-alive device: sends one request, waits a bounded time for its answer.
class Device {
  public:
    explicit Device(std::uint16_t port) : port_(port) {}

    // The answer, or nothing (connection refused, closed or timed out).
    std::optional<HttpResponse> call(const std::string& method, const std::string& path,
                                     const std::string& body, Tally& tally,
                                     const std::string& key = {});

    // A request whose answer is lost: sent on a connection of its own that
    // is closed at once. The server may or may not perform it.
    void drop(const std::string& method, const std::string& path, const std::string& body,
              Tally& tally, const std::string& key = {}) const;

  private:
    static std::string raw_request(const std::string& method, const std::string& path,
                                   const std::string& body, const std::string& key);

    std::uint16_t port_;
    std::unique_ptr<HttpClient> client_;
};

// Runs kClients devices against port doing adds, add-ons, cancels (and
// kitchen tickets when asked) until stop is set; returns what they saw.
// With `retries`, one write in five loses its first answer and is sent again:
// an item and a cancel as they were (the item's id makes the add safe), an
// add-on under an Idempotency-Key.
Tally run_load(std::uint16_t port, std::atomic<bool>& stop, bool print, std::atomic<int>& next_id,
               bool retries = false);

// A fresh database of the test cluster set for the load: the group of its
// items, the kitchen printer on the capture, kTables open tables. Its name.
std::string fresh_restaurant(const PrinterCapture& printer);

// Joins a load's thread on every way out of a test, stop set first, so a
// failed check cannot leave the load running.
struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& load;
    ~JoinOnExit() {
        stop = true;
        if (load.joinable()) load.join();
    }
};

// The store's invariants after the load, whatever the faults did: totals
// match items, items match their add-ons, every success is there, every
// cancel stands, no add-on answered SUCESSO is missing, no item id twice.
void check_store(const std::string& db, const Tally& tally);

// Add-on rows by item, as stored.
std::map<int, int> stored_addons(const std::string& db);

// The items on every job the printer took, each with the number of tickets
// that carried it; jobs counts the tickets.
std::map<int, int> printed_items(PrinterCapture& printer, std::size_t& jobs);

// Counts lines holding text in a log file from an offset on (the store's
// log: "deadlock detected" is SQLSTATE 40P01).
std::size_t count_in_log(const std::string& path, std::uintmax_t from, const std::string& text);

}  // namespace dz::test
