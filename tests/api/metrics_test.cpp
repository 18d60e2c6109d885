// /metrics through the real executable: the page parses as the Prometheus
// text format (0.0.4), its request counters move by exactly the requests the
// test sent (by route action and status class), no label carries a path
// value, a credential or a session id, and a client that is not on loopback
// needs the Basic credential.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "support/http_client.hpp"
#include "support/pg_cluster.hpp"
#include "support/server_process.hpp"

namespace dz::test {
namespace {

// One sample of the page: its series (name and labels as written) and value.
struct Sample {
    std::string name;
    // A map, so two series compare equal whatever order their labels were written in. Values keep
    // their escapes as written.
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct Page {
    std::map<std::string, std::string> types;  // family name -> TYPE
    // Kept in page order, which expect_histogram_consistent relies on when it checks that buckets
    // rise.
    std::vector<Sample> samples;

    // The value of the series whose labels include these; nothing when absent.
    [[nodiscard]] std::optional<double> value(
        const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
        for (const auto& s : samples) {
            if (s.name != name) continue;
            bool all = true;
            for (const auto& [k, v] : labels) {
                const auto it = s.labels.find(k);
                all = all && it != s.labels.end() && it->second == v;
            }
            // The size test makes the match exact: asking for {route} does not find a series
            // labelled {route, status}. Without it a partial set of labels could return whichever
            // series came first.
            if (all && s.labels.size() == labels.size()) return s.value;
        }
        return std::nullopt;
    }
    [[nodiscard]] double count(const std::string& name,
                               const std::map<std::string, std::string>& labels) const {
        // An absent series counts as 0. A counter that first appears between two pages can then
        // still be subtracted, as 3 - 0.
        return value(name, labels).value_or(0);
    }
};

// A strict reader of the text format: every line is a HELP or TYPE comment or
// a sample; names and label names by the format's grammar; label values
// quoted with \\, \" and \n escapes; each sample's family typed before it;
// no series twice. Failures are test failures naming the line.
void parse_exposition(const std::string& text, Page& page) {
    // HELP lines are held to this form and no more; only TYPE lines are recorded.
    static const std::regex kComment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    // Group 3 is the text between the braces and group 4 the value. The whole line must match, so
    // a timestamp after the value is rejected.
    static const std::regex kSample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? ([-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?|[-+]?Inf|NaN))");
    // Matches one label together with the comma or the end of text after it, which is what lets
    // the loop below consume the labels one at a time.
    static const std::regex kLabel(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)\"(,|$))");
    static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
    std::set<std::string> series;
    std::istringstream in(text);
    std::string line;
    // The emptiness test comes first because back() on an empty string is undefined.
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the page must end with a line feed";
    while (std::getline(in, line)) {
        // Adds the current line to each failure reported in this round of the loop.
        SCOPED_TRACE(line);
        std::smatch m;
        if (line.rfind('#', 0) == 0) {
            // A fatal failure returns from this function and leaves the page with only what was
            // read so far.
            ASSERT_TRUE(std::regex_match(line, m, kComment));
            if (m[1] == "TYPE") {
                EXPECT_TRUE(kTypes.count(m[3].str())) << "unknown type";
                EXPECT_FALSE(page.types.count(m[2].str())) << "family typed twice";
                page.types[m[2].str()] = m[3].str();
            }
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, kSample)) << "not a sample line";
        Sample sample;
        sample.name = m[1].str();
        const std::string value = m[4].str();
        // Infinity is replaced by a large finite number, so that comparisons and differences stay
        // ordinary arithmetic.
        sample.value = value == "+Inf" || value == "Inf" ? 1e308 : std::stod(value);
        std::string labels = m[3].str();
        // match_continuous ties each match to the start of what remains, so stray text between
        // labels cannot be skipped. From route="a",status="2xx" the first round takes route="a",
        // with its comma and leaves status="2xx", which the second round takes up to the end.
        for (std::smatch l; !labels.empty(); labels = l.suffix().str()) {
            ASSERT_TRUE(
                std::regex_search(labels, l, kLabel, std::regex_constants::match_continuous))
                << "bad labels: " << labels;
            EXPECT_TRUE(sample.labels.emplace(l[1].str(), l[2].str()).second) << "label twice";
        }
        // Histogram samples carry a suffix that their TYPE line lacks: x_bucket belongs to the
        // family x. The suffix is cut only while the name itself is untyped, so a counter whose
        // own name ends in _count keeps it.
        std::string family = sample.name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (!page.types.count(family) && family.size() > s.size() &&
                family.compare(family.size() - s.size(), s.size(), s) == 0) {
                family.resize(family.size() - s.size());
            }
        }
        EXPECT_TRUE(page.types.count(family)) << "sample before its TYPE";
        // The text before the last space is the series without its value, so a repeated series is
        // caught even when the two values differ.
        EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << "series twice";
        page.samples.push_back(std::move(sample));
    }
}

// GoogleTest's fatal assertions need a function that returns void, so parse_exposition fills a
// reference and this wrapper gives callers a value.
Page parsed(const std::string& text) {
    Page page;
    parse_exposition(text, page);
    return page;
}

// A histogram's buckets rise with le and end at +Inf equal to _count.
void expect_histogram_consistent(const Page& page, const std::string& name,
                                 const std::map<std::string, std::string>& labels) {
    // Bucket counts are cumulative, so each must be at least the one before. Bounds must rise
    // strictly, and starting from -1 admits a first bound of 0.
    double last = 0;
    double previous_le = -1;
    std::optional<double> infinite;
    for (const auto& s : page.samples) {
        if (s.name != name + "_bucket") continue;
        // le is taken out of a copy of the labels so that the remainder can be compared with the
        // wanted ones; buckets of other series in the same family are passed over.
        auto rest = s.labels;
        const std::string le = rest["le"];
        rest.erase("le");
        if (rest != labels) continue;
        const double bound = le == "+Inf" ? 1e308 : std::stod(le);
        EXPECT_GT(bound, previous_le) << name << " le " << le;
        EXPECT_GE(s.value, last) << name << " le " << le;
        previous_le = bound;
        last = s.value;
        if (le == "+Inf") infinite = s.value;
    }
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(infinite) << name << " has no +Inf bucket";
    EXPECT_EQ(*infinite, page.count(name + "_count", labels));
}

class MetricsHttp : public ::testing::Test {
  protected:
    // Each test gets a fresh database and a new server process, so no counts carry over from
    // another test. The check sits in SetUp because a fatal failure there also skips the test
    // body.
    void SetUp() override {
        server_ = std::make_unique<StoreServer>(PgCluster::instance().fresh_database());
        ASSERT_TRUE(server_->listening()) << server_->process().transcript();
    }
    // Sends no credential, which works because the client connects over loopback. Each call is
    // itself a request that a later page counts.
    [[nodiscard]] std::string fetch() const {
        const auto r = HttpClient(server_->port()).request("GET", "/metrics");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return r.body;
    }
    std::unique_ptr<StoreServer> server_;
};

TEST_F(MetricsHttp, CountersMoveByExactlyTheRequestsSent) {
    const Page before = parsed(fetch());
    struct Sent {
        std::string method;
        std::string target;
        bool credentials;
        std::string route;
        std::string status;
        int times;
    };
    // The rows cover a routed success, a refusal before the action, an unknown path and two
    // answers that belong to no route. The refused and the served GetUsuarios share a route label
    // and differ in status class.
    const std::vector<Sent> sent = {
        {"GET", "/api/usuarios", true, "GetUsuarios", "2xx", 3},
        {"GET", "/api/usuario/424242", true, "GetUsuario", "2xx", 2},
        {"GET", "/api/usuarios", false, "GetUsuarios", "4xx", 2},  // 401
        {"GET", "/api/no/such/route", true, "{not_found}", "4xx", 1},
        {"GET", "/health/live", false, "{health}", "2xx", 4},
        {"HEAD", "/api-docs/openapi.yaml", false, "{files}", "2xx", 1},
    };
    for (const auto& s : sent) {
        for (int i = 0; i < s.times; ++i) {
            HeaderList headers;
            if (s.credentials) headers = test_user_authorization();
            HttpClient client(server_->port());
            // Sent raw so that one path serves both methods and the Authorization line can be left
            // out.
            client.send_raw(
                s.method + " " + s.target + " HTTP/1.1\r\nHost: x\r\n" +
                (headers.empty() ? "" : "Authorization: " + headers[0].second + "\r\n") + "\r\n");
            // An answer to HEAD may declare a length but carries no body, so the reader has to be
            // told, or it would wait for bytes that never come.
            const auto r = client.read_response(std::chrono::seconds(10), s.method == "HEAD");
            ASSERT_TRUE(r);
            EXPECT_EQ(std::to_string(r->status / 100) + "xx", s.status) << s.target;
        }
    }
    const Page after = parsed(fetch());
    std::map<std::pair<std::string, std::string>, double> expected;
    // Adding instead of assigning lets several rows share one route and status class.
    for (const auto& s : sent) expected[{s.route, s.status}] += s.times;
    // A page does not count the request that fetches it. The first fetch is therefore missing from
    // its own page and shows up in the second, while the second fetch appears in neither.
    expected[{"{metrics}", "2xx"}] += 1;  // the first page itself
    for (const auto& [key, n] : expected) {
        const std::map<std::string, std::string> labels = {{"route", key.first},
                                                           {"status", key.second}};
        EXPECT_EQ(after.count("dazavud_http_requests_total", labels) -
                      before.count("dazavud_http_requests_total", labels),
                  n)
            << key.first << " " << key.second;
    }
    // Nothing else moved.
    double moved = 0;
    // Sums the movement over every series on the page, known or not. The table gives 13 requests
    // and the first page one more, so any total other than 14 means some series moved that should
    // not have.
    for (const auto& s : after.samples) {
        if (s.name != "dazavud_http_requests_total") continue;
        moved += s.value - before.count(s.name, s.labels);
    }
    double sent_total = 0;
    for (const auto& [key, n] : expected) sent_total += n;
    EXPECT_EQ(moved, sent_total);
    for (const char* route : {"GetUsuarios", "GetUsuario", "{health}"}) {
        SCOPED_TRACE(route);
        expect_histogram_consistent(after, "dazavud_http_request_duration_seconds",
                                    {{"route", route}});
        // The histogram is labelled by route alone while the counter also splits by status class,
        // so the classes are added before comparing. GetUsuarios gives 3 + 2 = 5, which shows that
        // refused requests are timed as well.
        double requests = 0;
        for (const char* status : {"1xx", "2xx", "3xx", "4xx", "5xx"})
            requests +=
                after.count("dazavud_http_requests_total", {{"route", route}, {"status", status}});
        EXPECT_EQ(after.count("dazavud_http_request_duration_seconds_count", {{"route", route}}),
                  requests);
    }
    expect_histogram_consistent(after, "dazavud_store_operation_duration_seconds", {});
    // The five are the 3 + 2 authorized store reads; the two refused with 401 are not among them.
    // It is a lower bound, so further store operations do not break it.
    EXPECT_GE(after.count("dazavud_store_operation_duration_seconds_count", {}) -
                  before.count("dazavud_store_operation_duration_seconds_count", {}),
              5);  // the five store requests
    for (const char* family :
         {"dazavud_http_requests_in_flight", "dazavud_workers_busy", "dazavud_workers_queued",
          "dazavud_store_pool_waits_total", "dazavud_store_watchdog_cuts_total", "dazavud_sessions",
          "process_resident_memory_bytes", "process_open_fds"}) {
        // Only presence is checked, and value() without labels finds only a series that has none.
        EXPECT_TRUE(after.value(family)) << family << " missing";
    }
    EXPECT_GT(*after.value("process_resident_memory_bytes"), 1e6);
    EXPECT_TRUE(after.value("dazavud_store_connections",
                            {{"pool", "CONEXAO_SERVIDOR_LUMBRA_ESTOQUE"}, {"state", "idle"}}));
    EXPECT_EQ(after.count("dazavud_print_jobs_total", {{"port", "tcp"}, {"outcome", "sent"}}), 0);
}

// A database that does not exist: every store request is one operation that
// fails at login with a connection-class SQLSTATE.
TEST(MetricsStore, FailedOperationsAreCountedByClassAndTimed) {
    // The server still comes up and listens although the database is missing; the failure appears
    // only when a request needs the store.
    StoreServer server("DZ_NO_SUCH_DATABASE");
    ASSERT_TRUE(server.listening()) << server.process().transcript();
    const auto page = [&] {
        return parsed(HttpClient(server.port()).request("GET", "/metrics").body);
    };
    const Page before = page();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.get("/api/usuarios").status, 500);
    const Page after = page();
    const auto moved = [&](const std::string& name,
                           const std::map<std::string, std::string>& labels) {
        // Works on differences, so whatever start-up or the first page fetch may have counted
        // cancels out.
        return after.count(name, labels) - before.count(name, labels);
    };
    EXPECT_EQ(moved("dazavud_store_errors_total", {{"class", "08"}}), 3);
    // Failed operations are timed too. If only successes were, this would stay at 0 and hide a
    // store that is down.
    EXPECT_EQ(moved("dazavud_store_operation_duration_seconds_count", {}), 3);
    EXPECT_EQ(moved("dazavud_http_requests_total", {{"route", "GetUsuarios"}, {"status", "5xx"}}),
              3);
    expect_histogram_consistent(after, "dazavud_store_operation_duration_seconds", {});
}

const std::string kItemsTarget = "/api/pedido/itensmesa/3";

// A server on a fresh store whose items table a transaction of the test holds
// locked, so that every read of a table's items waits for the store.
class LockedItems {
  public:
    explicit LockedItems(std::size_t pool_size)
        : pg_(PgCluster::instance()),
          db_(pg_.fresh_database()),
          server_(db_, {{"DAZAVUD_DB_POOL_SIZE", std::to_string(pool_size)}}) {}
    ~LockedItems() { unlock(); }
    LockedItems(const LockedItems&) = delete;
    LockedItems& operator=(const LockedItems&) = delete;

    StoreServer& server() { return server_; }
    HttpResponse items() { return server_.get(kItemsTarget); }
    // Each read answers 200 with these items.
    static void expect_items(std::vector<std::future<HttpResponse>>& reads,
                             const std::string& body) {
        for (auto& read : reads) {
            const auto answer = read.get();
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(answer.body, body);
        }
    }

    void lock() {
        holder_ = std::async(std::launch::async, [this] {
            try {  // until unlock() cancels it
                pg_.exec(db_,
                         "BEGIN; LOCK TABLE arqmesasitens IN ACCESS EXCLUSIVE MODE; "
                         "SELECT pg_sleep(30); COMMIT");
            } catch (const std::runtime_error&) {
            }
        });
        ASSERT_TRUE(until([&] {
            return count(
                       "select count(*) from pg_locks where granted and mode = "
                       "'AccessExclusiveLock' and relation = 'arqmesasitens'::regclass and "
                       "database ="
                       " (select oid from pg_database where datname = current_database())") == "1";
        }));
    }
    void unlock() {
        if (!holder_.valid()) return;
        pg_.exec_superuser(db_,
                           "select pg_cancel_backend(pid) from pg_stat_activity"
                           " where datname = current_database() and query like '%pg_sleep(30)%'"
                           " and pid <> pg_backend_pid()");
        holder_.get();
    }
    // Sessions of the server's store waiting for the lock.
    std::string waiting_for_the_lock() {
        return count(
            "select count(*) from pg_stat_activity where wait_event_type = 'Lock'"
            " and datname = current_database()");
    }
    // True once the condition has held: asked once more after it held, a count
    // of waiting sessions that moves on could answer otherwise.
    static bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    Page page() { return parsed(HttpClient(server_.port()).request("GET", "/metrics").body); }
    // n reads at once, each waiting for the lock on a connection of its own,
    // beside `already` waiting before.
    std::vector<std::future<HttpResponse>> reads_waiting(std::size_t n, std::size_t already = 0,
                                                         const HeaderList& headers = {}) {
        std::vector<std::future<HttpResponse>> reads;
        for (std::size_t i = 0; i < n; ++i) {
            reads.push_back(std::async(std::launch::async, [this, headers] {
                return server_.request("GET", kItemsTarget, headers);
            }));
        }
        EXPECT_TRUE(until([&] { return waiting_for_the_lock() == std::to_string(n + already); }))
            << waiting_for_the_lock() << " sessions wait for the lock, not " << n + already;
        return reads;
    }
    // Makes the pool open n connections: n reads wait on the lock at once. Later
    // reads then find one idle instead of queueing for a login.
    void open_connections(std::size_t n) {
        lock();
        auto reads = reads_waiting(n);
        unlock();
        for (auto& read : reads) EXPECT_EQ(read.get().status, 200);
    }
    double pool_waiting() {
        return page().count("dazavud_store_pool_waiting",
                            {{"pool", "CONEXAO_SERVIDOR_LUMBRA_ESTOQUE"}});
    }

  private:
    std::string count(const std::string& sql) { return pg_.value(db_, sql); }

    PgCluster& pg_;
    std::string db_;
    StoreServer server_;
    std::future<void> holder_;
};

// Reads queued for a store connection wait suspended on their fibers, with
// their answers to be compressed or not: none takes a thread of the blocking
// pool, and the I/O thread goes on answering. The only pooled connection is
// held by a read that a table lock stops; the lock's end lets all finish with
// the same items.
TEST(MetricsStore, ReadsQueuedForTheStoreWaitSuspended) {
    LockedItems store(1);
    const HeaderList gzip{{"Accept-Encoding", "gzip"}};
    const auto unlocked = store.items();
    ASSERT_EQ(unlocked.status, 200) << unlocked.body << store.server().process().transcript();
    const auto unlocked_gzip = store.server().request("GET", kItemsTarget, gzip);
    ASSERT_EQ(unlocked_gzip.status, 200);
    store.lock();

    std::vector<std::future<HttpResponse>> plain;
    std::vector<std::future<HttpResponse>> compressed;
    plain.push_back(std::async(std::launch::async, [&] { return store.items(); }));
    ASSERT_TRUE(LockedItems::until([&] { return store.waiting_for_the_lock() == "1"; }));
    compressed.push_back(std::async(
        std::launch::async, [&] { return store.server().request("GET", kItemsTarget, gzip); }));
    ASSERT_TRUE(LockedItems::until([&] { return store.pool_waiting() == 1; }));
    plain.push_back(std::async(std::launch::async, [&] { return store.items(); }));
    ASSERT_TRUE(LockedItems::until([&] { return store.pool_waiting() == 2; }));
    EXPECT_EQ(store.page().count("dazavud_workers_busy", {}), 0);
    EXPECT_EQ(HttpClient(store.server().port()).request("GET", "/health/live").status, 200);

    store.unlock();
    store.expect_items(plain, unlocked.body);
    store.expect_items(compressed, unlocked_gzip.body);
}

// Reads waiting for the store hold no thread: more of them than there are I/O
// threads (one per core) wait at once, each on its own pooled connection, none
// on a worker, so some I/O thread has several waiting; every I/O thread still
// answers meanwhile, and the lock's end lets all finish with the same items.
TEST(MetricsStore, ReadsWaitingForTheStoreShareTheIOThreads) {
    const std::size_t waiting = std::max<std::size_t>(2, usable_cores()) + 1;
    LockedItems store(waiting);
    const auto unlocked = store.items();
    ASSERT_EQ(unlocked.status, 200) << unlocked.body << store.server().process().transcript();
    store.open_connections(waiting);
    store.lock();
    auto reads = store.reads_waiting(waiting);
    const Page page = store.page();
    EXPECT_EQ(page.count("dazavud_workers_busy", {}), 0);
    EXPECT_EQ(
        page.count("dazavud_store_pool_waiting", {{"pool", "CONEXAO_SERVIDOR_LUMBRA_ESTOQUE"}}), 0);
    // New connections go to the I/O threads in turn: one per thread at least.
    for (std::size_t i = 0; i < waiting; ++i) {
        EXPECT_EQ(HttpClient(store.server().port()).request("GET", "/health/live").status, 200);
    }

    store.unlock();
    store.expect_items(reads, unlocked.body);
}

TEST_F(MetricsHttp, NoLabelCarriesAPathValueACredentialOrASessionId) {
    // This request gives the page something to leak: a recognizable path value and a new session.
    const auto login = server_->get("/api/usuario/987654");
    ASSERT_EQ(login.status, 200);
    const std::string cookie = login.header("Set-Cookie");
    // Takes what lies between the first = and the first semicolon. In "dtsessionid=abc; Path=/"
    // these stand at 11 and 15, so 15 - 11 - 1 = 3 characters are kept.
    const std::string session =
        cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
    // An empty string is found in any text, so without this stop the search below would report a
    // leak that is not there.
    ASSERT_FALSE(session.empty());
    const std::string text = fetch();
    const Page page = parsed(text);
    // substr(6) drops the leading "Basic ", so the encoded credential is searched for as well as
    // the plain password.
    for (const std::string& secret :
         {std::string("987654"), session, std::string(kTestHttpPassword),
          test_user_authorization()[0].second.substr(6), std::string(kTestCipherKey)}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "the page shows " << secret;
    }
    // Route labels are action names or the {...} names of unrouted answers.
    const std::regex kRouteLabel(R"([A-Z][A-Za-z]*|\{[a-z_]+\})");
    for (const auto& s : page.samples) {
        if (const auto it = s.labels.find("route"); it != s.labels.end()) {
            EXPECT_TRUE(std::regex_match(it->second, kRouteLabel)) << it->second;
        }
    }
}

// The first address `hostname -I` gives, if any.
std::optional<std::string> non_loopback_address() {
    // The deleter is pclose because a stream from popen must not be closed with fclose. It runs on
    // each return below, and not at all when popen gave null.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen("hostname -I 2>/dev/null", "r"), &pclose);
    if (!pipe) return std::nullopt;
    char buffer[512] = {};
    if (std::fgets(buffer, sizeof buffer, pipe.get()) == nullptr) return std::nullopt;
    std::istringstream words(buffer);
    std::string address;
    while (words >> address) {
        // A colon marks an IPv6 address; those and the 127. range are passed over, and the first
        // address left is returned.
        if (address.find(':') == std::string::npos && address.rfind("127.", 0) != 0) return address;
    }
    return std::nullopt;
}

TEST_F(MetricsHttp, OtherClientsNeedTheBasicCredential) {
    const auto address = non_loopback_address();
    // GTEST_SKIP returns from the test, so the dereference of address below is reached only when
    // there is one.
    if (!address) GTEST_SKIP() << "this machine has no non-loopback IPv4 address (hostname -I)";
    const auto ask = [&](const HeaderList& headers) {
        // Connecting to the machine's own outward address makes the server see a peer that is not
        // on loopback, without a second machine.
        return HttpClient(server_->port(), *address).request("GET", "/metrics", headers);
    };
    const auto bare = ask({});
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.header("WWW-Authenticate"), "Basic realm=\"Dazavud Web REALM\"");
    // A refusal must not show any metric in its body either.
    EXPECT_EQ(bare.body.find("dazavud_"), std::string::npos);
    EXPECT_EQ(ask({{"Authorization", basic_authorization(kTestHttpUser, "wrong")}}).status, 401);
    const auto good = ask(test_user_authorization());
    EXPECT_EQ(good.status, 200);
    EXPECT_NE(good.body.find("dazavud_http_requests_total"), std::string::npos);
    // Health needs no credential from anywhere.
    EXPECT_EQ(HttpClient(server_->port(), *address).request("GET", "/health/live").status, 200);
}

// Behind a proxy on this machine every client arrives from loopback; what the
// proxy passes on needs the credential as any other client's request does.
TEST_F(MetricsHttp, ARequestALocalProxyPassesOnNeedsTheBasicCredential) {
    // Either header on its own is enough to end the loopback exemption, so each is tried
    // separately.
    for (const char* header : {"X-Forwarded-For", "Forwarded"}) {
        SCOPED_TRACE(header);
        HeaderList headers{
            {header, std::string(header) == "Forwarded" ? "for=192.0.2.7" : "192.0.2.7"}};
        EXPECT_EQ(HttpClient(server_->port()).request("GET", "/metrics", headers).status, 401);
        // Added to the same list, so the second request differs from the refused one only in its
        // credential.
        headers.push_back(test_user_authorization().front());
        EXPECT_EQ(HttpClient(server_->port()).request("GET", "/metrics", headers).status, 200);
    }
    // The control: the same loopback client without a forwarding header still needs nothing, so
    // the 401 above came from the header.
    EXPECT_EQ(HttpClient(server_->port()).request("GET", "/metrics").status, 200);
}

}  // namespace
}  // namespace dz::test
