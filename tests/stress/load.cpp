/*
 * Drives a mixed load of restaurant orders over raw HTTP and then checks that the database agrees
 * with the answers the clients got. run_load starts kClients threads, each with a Device and a
 * Tally of its own, and merges the tallies once the threads have ended. The item and add-on bodies
 * are computed from the item id alone, so check_store can recompute the right totals in SQL with
 * no record of what was sent. The order is fresh_restaurant, run_load, then check_store and
 * printed_items on what is left behind.
 */
#include "stress/load.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <regex>
#include <string_view>
#include <thread>

#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace dz::test {

// Unset gives 1. atof turns text that is no number into 0, and zero or a negative also falls back
// to 1, so a bad setting can't shrink the run to nothing.
double scale() {
    const char* text = std::getenv("DAZAVUD_STRESS_SCALE");
    const double value = text ? std::atof(text) : 1.0;
    return value > 0 ? value : 1.0;
}

// The cast drops any fraction of a millisecond: 1500 ms at a scale of 0.5 is 750 ms, and 5 ms is 2
// ms.
Ms scaled(Ms base) {
    return Ms(static_cast<long long>(static_cast<double>(base.count()) * scale()));
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<Ms>(d).count(); }

HeaderList auth() { return test_user_authorization(); }

namespace {
// The starting price of an item, from 1 to 7: id 9 gives 9 % 7 + 1 = 3. check_store has the same
// formula written in its SQL, so the two must change together.
double base_total(int id) { return (id % 7) + 1.0; }
}  // namespace

// Gives 1 to kTables, the tables fresh_restaurant creates. An id maps to the same table each time,
// so the add-on and cancel requests can work out the table without looking it up.
int table_of(int id) { return id % kTables + 1; }

// The quantity is 1, so valbai and valtot are the same number. Two fields tie in with other
// functions: group 0001 is inserted by fresh_restaurant, and the name, "I" followed by the id, is
// what printed_items looks for on the tickets.
std::string item_json(int id) {
    const std::string v = std::to_string(base_total(id));
    return R"({"id":)" + std::to_string(id) + R"(,"codmesa":)" + std::to_string(table_of(id)) +
           R"(,"codgru":"0001","codpro":"000010","nompro":"I)" + std::to_string(id) +
           R"(","qtdpro":1,"numfab":"","valbai":)" + v + R"(,"valtot":)" + v +
           R"(,"codven":"005","nomven":"ANA","unipro":"UN","preven":1,"obs":"","databe":null})";
}

// The price of 0.5 is repeated in check_store's SQL, where each add-on row must have raised its
// item by that much. It has an exact binary form, so sums of it don't drift.
std::string addon_json(int id) {
    return R"({"iditemmesa":)" + std::to_string(id) + R"(,"idadicionalitem":7,"codmesa":)" +
           std::to_string(table_of(id)) + R"(,"nompro":"BACON","valor":0.5})";
}

// Sets are united, counters added up, and only slowest takes the maximum. The lists are appended
// whole, one client after another, so in a merged tally their times are no longer in order.
void Tally::merge(const Tally& o) {
    added.insert(o.added.begin(), o.added.end());
    cancelled.insert(o.cancelled.begin(), o.cancelled.end());
    for (auto [id, n] : o.addons) addons[id] += n;
    repeats += o.repeats;
    replayed += o.replayed;
    for (auto [id, n] : o.addons_unknown) addons_unknown[id] += n;
    for (auto [id, n] : o.addons_dropped) addons_dropped[id] += n;
    requests += o.requests;
    successes += o.successes;
    failures += o.failures;
    unanswered += o.unanswered;
    cut += o.cut;
    dropped += o.dropped;
    balancer_failures += o.balancer_failures;
    server_failures += o.server_failures;
    torn += o.torn;
    slowest = std::max(slowest, o.slowest);
    success_times.insert(success_times.end(), o.success_times.begin(), o.success_times.end());
    failure_times.insert(failure_times.end(), o.failure_times.begin(), o.failure_times.end());
    failure_samples.insert(failure_samples.end(), o.failure_samples.begin(),
                           o.failure_samples.end());
    addon_retries.insert(addon_retries.end(), o.addon_retries.begin(), o.addon_retries.end());
    tickets_unknown.insert(tickets_unknown.end(), o.tickets_unknown.begin(),
                           o.tickets_unknown.end());
}

// An empty result has two meanings, told apart by the tally: a request that went out and got no
// answer raises unanswered, while one that ended in an exception is taken back out of requests and
// leaves unanswered alone. run_load's unknown() and the callers that compare requests before and
// after depend on this.
std::optional<HttpResponse> Device::call(const std::string& method, const std::string& path,
                                         const std::string& body, Tally& tally,
                                         const std::string& key) {
    const auto start = Clock::now();
    ++tally.requests;
    std::optional<HttpResponse> response;
    try {
        // The connection is opened on first use and kept for later calls, until one of the
        // branches below discards it.
        if (!client_) client_ = std::make_unique<HttpClient>(port_);
        client_->send_raw(raw_request(method, path, body, key));
        // Waiting 5 s past kAnswerBound lets an answer that breaks the bound still be read, so it
        // shows up in slowest instead of as no answer.
        constexpr auto kWait = std::chrono::duration_cast<Ms>(kAnswerBound + 5s);
        response = client_->read_response(kWait);
        if (!response) {
            ++tally.unanswered;
            // No response well before kWait has run out means the connection ended early;
            // otherwise the wait itself expired. The 100 ms are slack for the clock. failure_times
            // records the first as 0 and the second as -1, values no HTTP status has.
            const bool closed = Clock::now() - start < kWait - 100ms;
            tally.cut += closed;
            tally.failure_times.emplace_back(Clock::now(), closed ? 0 : -1);
            // A connection with an answer still owed can't be reused: if it came late, the next
            // call would read it as its own.
            client_.reset();
        } else if (response->header("Connection") == "close") {
            client_.reset();
        }
    } catch (const std::exception&) {
        client_.reset();  // refused while the listener is gone: not a request the server saw
        --tally.requests;
        std::this_thread::sleep_for(50ms);
        return std::nullopt;
    }
    tally.slowest = std::max(tally.slowest, Clock::now() - start);
    return response;
}

// Sends a request and never reads the answer, like a device that loses its network. It uses a
// temporary client, because on client_ the unread answer would be taken for that of the next call.
// It counts in dropped even when refused, and never in requests.
void Device::drop(const std::string& method, const std::string& path, const std::string& body,
                  Tally& tally, const std::string& key) const {
    ++tally.dropped;
    try {
        HttpClient(port_).send_raw(raw_request(method, path, body, key));
    } catch (const std::exception&) {
        // refused: as lost as an answer that never came
    }
}

// The key is written as it comes, so the caller supplies the quotes around it; an empty key sends
// no header. Content-Length is the size in bytes, and an empty body gets neither content header.
std::string Device::raw_request(const std::string& method, const std::string& path,
                                const std::string& body, const std::string& key) {
    std::string raw = method + " " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth()[0].second + "\r\n";
    if (!key.empty()) raw += "Idempotency-Key: " + key + "\r\n";
    if (!body.empty()) {
        raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    }
    return raw + "\r\n" + body;
}

namespace {

// Status alone isn't enough, since a server may answer 503 itself with JSON. The HTML start marks
// the page as the balancer's, and that leaves open whether a server performed the write.
bool balancer_page(const HttpResponse& r) {
    return (r.status == 502 || r.status == 503 || r.status == 504) &&
           r.body.rfind("<html>", 0) == 0;
}

// Looks only at the first and last characters and parses nothing. A body such as {"mensagem":"SUC
// fails, and ok() then counts it as torn.
bool json_object(const std::string& body) {
    return body.size() >= 2 && body.front() == '{' && body.back() == '}';
}

}  // namespace

// Blocks until another thread sets stop. The flag is read only between rounds, so a client in the
// middle of a write, repeats included, finishes it first. next_id is shared by the clients and
// should start above the ids already stored.
Tally run_load(std::uint16_t port, std::atomic<bool>& stop, bool print, std::atomic<int>& next_id,
               bool retries) {
    // Sized before the first thread starts and never resized, so each thread's reference stays
    // valid and it can write to its tally without a lock.
    std::vector<Tally> tallies(kClients);
    std::vector<std::thread> threads;
    threads.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            Tally& tally = tallies[static_cast<std::size_t>(c)];
            Device device(port);
            // A fixed seed for each client makes its draws the same in every run; the interleaving
            // of clients and the answers still vary.
            std::mt19937 random(static_cast<unsigned>(c) * 7919U + 1U);
            // Ids this client added with a SUCESSO. Cancelled ones stay in, so later rounds can
            // pick them again.
            std::vector<int> mine;
            while (!stop.load()) {
                // Out of ten rolls, 0 to 4 add an item, 5 to 7 put an add-on on one, 8 cancels,
                // and 9 prints a kitchen ticket, or cancels too when print is off. A client with
                // no items yet adds one whatever the roll.
                const int roll = static_cast<int>(random() % 10);
                std::optional<HttpResponse> r;
                const std::size_t unanswered_before = tally.unanswered;
                // Counts the answer: a success when it is one of the texts.
                auto ok = [&](std::initializer_list<std::string_view> texts) {
                    // With no response there is nothing to classify: call() has already counted an
                    // unanswered request, and a refused one counts as no request.
                    if (!r) return false;
                    const bool success = r->status == 200 && std::find(texts.begin(), texts.end(),
                                                                       r->body) != texts.end();
                    if (success) {
                        ++tally.successes;
                        tally.success_times.push_back(Clock::now());
                        return true;
                    }
                    ++tally.failures;
                    tally.failure_times.emplace_back(Clock::now(), r->status);
                    if (balancer_page(*r)) {
                        ++tally.balancer_failures;
                    } else if (json_object(r->body)) {
                        ++tally.server_failures;
                    } else {
                        ++tally.torn;
                    }
                    // The limit is for each client, not for the whole run, and keeps a long outage
                    // from filling memory.
                    if (sample_failures.load() && tally.failure_samples.size() < 400) {
                        const auto at = r->body.find("\"message\"");
                        // Every incident has an id of its own: the report counts them by kind.
                        static const std::regex incident(R"(\(ocorrência [0-9A-F]{8}\))");
                        tally.failure_samples.emplace_back(
                            Clock::now(),
                            std::to_string(r->status) + " " +
                                std::regex_replace(
                                    r->body.substr(at == std::string::npos ? 0 : at,
                                                   at == std::string::npos ? 60 : 200),
                                    incident, "(ocorrência …)"));
                    }
                    return false;
                };
                // Whether the device cannot know if the last write was performed.
                std::size_t unanswered_then = unanswered_before;
                // A refused request leaves r empty but unanswered unchanged, so it is not unknown:
                // the server never had it.
                auto unknown = [&] {
                    return (!r && tally.unanswered > unanswered_then) || (r && balancer_page(*r));
                };
                // A device that repeats (retries) sends a keyed write again,
                // under its key, as long as it cannot know its outcome or the
                // first attempt still runs (409), for up to kRepeatFor.
                auto repeat_until_known = [&](const std::string& method, const std::string& path,
                                              const std::string& body, const std::string& key) {
                    // Whether any attempt's outcome was unknown: a kitchen ticket
                    // cut off may have printed before its marking rolled back.
                    bool was_unknown = unknown();
                    const auto until = Clock::now() + kRepeatFor;
                    while (retries && (unknown() || (r && r->status == 409)) &&
                           Clock::now() < until) {
                        std::this_thread::sleep_for(kRepeatAfter);
                        // Moved up before each attempt, so that unknown() judges that attempt and
                        // not an earlier one that went unanswered.
                        unanswered_then = tally.unanswered;
                        ++tally.repeats;
                        // Replaces the outer r, so the ok() that follows the repeats counts only
                        // the last answer as a success or failure.
                        r = device.call(method, path, body, tally, key);
                        if (r && r->header("Idempotent-Replayed") == "true") ++tally.replayed;
                        was_unknown = was_unknown || unknown();
                    }
                    return was_unknown;
                };
                // About one round in five first sends its write with drop() and then again with
                // call(). Without retries nothing is drawn here, so the same seed gives another
                // sequence of rolls.
                const bool retried = retries && random() % 5 == 0;
                if (roll < 5 || mine.empty()) {
                    // Taken atomically, so no two clients share an id. It is used up even if the
                    // add fails, which leaves gaps in the stored ids.
                    const int id = next_id.fetch_add(1);
                    // Neither send has a key; the id in the body is all that ties them together.
                    // If both were stored, check_store would report an item id stored twice.
                    if (retried) device.drop("POST", "/api/pedido/additem", item_json(id), tally);
                    r = device.call("POST", "/api/pedido/additem", item_json(id), tally);
                    if (ok({R"({"mensagem":"SUCESSO"})"})) {
                        tally.added.insert(id);
                        mine.push_back(id);
                    }
                } else if (roll < 8) {
                    const int id = mine[random() % mine.size()];
                    std::string key;
                    if (retries) {
                        // Client 3 with 17 counted requests gets "c3-17", quotes included. It is
                        // built once, before the drop, so that the drop, the call and its repeats
                        // all carry the same key.
                        key =
                            "\"c" + std::to_string(c) + "-" + std::to_string(tally.requests) + "\"";
                    }
                    if (retried) {
                        device.drop("POST", "/api/pedido/incluiradicional", addon_json(id), tally,
                                    key);
                        // Kept apart from addons, since no answer says whether the dropped add-on
                        // was stored.
                        ++tally.addons_dropped[id];
                    }
                    r = device.call("POST", "/api/pedido/incluiradicional", addon_json(id), tally,
                                    key);
                    if (r && r->header("Idempotent-Replayed") == "true") ++tally.replayed;
                    (void)repeat_until_known("POST", "/api/pedido/incluiradicional", addon_json(id),
                                             key);
                    if (ok({R"({"mensagem":"SUCESSO"})"})) ++tally.addons[id];
                    // An add-on in doubt goes here and not in addons, because check_store demands
                    // a row for each one counted there.
                    if (unknown()) ++tally.addons_unknown[id];
                    if (retried) tally.addon_retries.emplace_back(Clock::now(), id);
                } else if (roll < 9 || !print) {
                    const int id = mine[random() % mine.size()];
                    const std::string cancel = "/api/pedido/excluiritem/" +
                                               std::to_string(table_of(id)) + "/" +
                                               std::to_string(id);
                    if (retried) device.drop("GET", cancel, "", tally);
                    r = device.call("GET", cancel, "", tally);
                    if (ok({R"({"mensagem":"SUCESSO"})"})) tally.cancelled.insert(id);
                } else {
                    const int table = static_cast<int>(random() % kTables) + 1;
                    const std::string send =
                        "/api/pedido/imprimirpedidocozinha/" + std::to_string(table);
                    // The letter t keeps these keys apart from the add-on keys, which start with
                    // c. Without retries the key is empty and no header is sent.
                    const std::string key = retries ? "\"t" + std::to_string(c) + "-" +
                                                          std::to_string(tally.requests) + "\""
                                                    : std::string();
                    r = device.call("GET", send, "", tally, key);
                    const auto first_ended = Clock::now();  // when a kill cut it, if it did
                    const bool cut = repeat_until_known("GET", send, "", key);
                    (void)ok({R"({"result":"1"})", R"({"result":"0"})"});
                    // Recorded even when a repeat got a clear answer, since the attempt cut off
                    // may already have put a ticket on paper.
                    if (cut) tally.tickets_unknown.emplace_back(first_ended, table);
                }
            }
        });
    }
    // The tallies have no lock, so they may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    Tally all;
    for (const auto& t : tallies) all.merge(t);
    return all;
}

// Items without add-ons have no entry, so a caller must take a missing id as zero.
std::map<int, int> stored_addons(const std::string& db) {
    std::map<int, int> stored;
    for (const auto& row : PgCluster::instance().rows(
             db, "select iditemmesa, count(*) from arqmesasadicionais group by iditemmesa")) {
        stored[std::stoi(*row[0])] = std::stoi(*row[1]);
    }
    return stored;
}

// Tables start with a total of 0 and no items, which already satisfies check_store's rule for
// totals. The kitchen printer is set to the port of the given capture, so tickets end up there.
std::string fresh_restaurant(const PrinterCapture& printer) {
    auto& pg = PgCluster::instance();
    std::string db = pg.fresh_database();
    pg.exec(db,
            "insert into arqgru (codgru, nomgru) values ('0001', 'PIZZAS');"
            "insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) values (1, '" +
                printer.port_text() + "')");
    for (int t = 1; t <= kTables; ++t) {
        pg.exec(db, "insert into arqmesas (codmesa, sitmesa, vrtotal) values (" +
                        std::to_string(t) + ", 'O', 0)");
    }
    return db;
}

// Call it once the load has ended: the checks are separate queries, and writes between them could
// make them disagree. They are all EXPECTs, so one failure doesn't hide the rest.
void check_store(const std::string& db, const Tally& tally) {
    auto& pg = PgCluster::instance();
    // Every item row carries its base total plus exactly its add-ons: an
    // add-on row without its raise (or the reverse) would be a partial write.
    EXPECT_EQ(
        pg.value(db,
                 "select count(*) from arqmesasitens i where i.valtot <> (i.id % 7) + 1 + "
                 "0.5 * (select count(*) from arqmesasadicionais a where a.iditemmesa = i.id)"),
        "0");
    // A table's total is the sum of its items with sitlan V, add-ons included. With item 9 at 3
    // plus two add-ons and another item cancelled, it must be 4. The coalesce covers tables with
    // no such item, where sum gives null.
    EXPECT_EQ(pg.value(db,
                       "select count(*) from arqmesas m where vrtotal <> (select "
                       "coalesce(sum(valtot), 0) from arqmesasitens i where i.codmesa = m.codmesa "
                       "and i.sitlan = 'V')"),
              "0")
        << pg.value(db, "select string_agg(codmesa || ':' || vrtotal, ' ') from arqmesas");
    EXPECT_EQ(pg.value(db, "select count(*) - count(distinct id) from arqmesasitens"), "0")
        << "an item id stored twice";
    // Every success is there exactly once.
    std::size_t missing = 0;
    std::set<int> stored;
    std::map<int, std::string> sitlan;
    for (const auto& row : pg.rows(db, "select id, sitlan from arqmesasitens")) {
        stored.insert(std::stoi(*row[0]));
        sitlan[std::stoi(*row[0])] = row[1].value_or("");
    }
    // Checked one way only: a stored id that was never answered is no error, as its answer may
    // have been lost.
    for (int id : tally.added) missing += stored.count(id) == 0;
    EXPECT_EQ(missing, 0U) << "answered SUCESSO but not in the store";
    // An id that isn't stored reads as empty text here and so fails too.
    for (int id : tally.cancelled) EXPECT_EQ(sitlan[id], "C") << id;
    auto addons = stored_addons(db);
    std::size_t short_addons = 0;
    // Extra rows are allowed, since dropped or unknown add-ons may have been stored: 2 answered
    // and 3 stored passes, 2 answered and 1 stored is short.
    for (auto [id, n] : tally.addons) short_addons += addons[id] < n;
    EXPECT_EQ(short_addons, 0U) << "add-ons answered SUCESSO but missing";
}

// Takes the jobs out of the capture until none comes within a second, so a second call sees only
// later ones. The count for an item runs over all tickets: 2 means it was printed twice. jobs is
// reset, then counts tickets, including those with no item line.
std::map<int, int> printed_items(PrinterCapture& printer, std::size_t& jobs) {
    std::map<int, int> printed;
    // Takes all the digits after the I, so item 12 is not counted as item 1.
    const std::regex item_line(" - I([0-9]+)");
    jobs = 0;
    while (auto job = printer.next_job(1s)) {
        ++jobs;
        for (std::sregex_iterator it(job->ticket.begin(), job->ticket.end(), item_line), end;
             it != end; ++it) {
            ++printed[std::stoi((*it)[1].str())];
        }
    }
    return printed;
}

// Counts lines, not occurrences, from byte offset from onwards; passing the log's size at some
// moment limits the count to what was written after it. A log that can't be opened, or is shorter
// than the offset, gives 0.
std::size_t count_in_log(const std::string& path, std::uintmax_t from, const std::string& text) {
    std::ifstream in(path);
    in.seekg(static_cast<std::streamoff>(from));
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace dz::test
