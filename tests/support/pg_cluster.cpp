/*
 * Gives tests databases on a PostgreSQL cluster that is either named by the environment or started
 * through a shell script. The single PgCluster prepares a role, a template database and a shared
 * local database when it is built; later calls clone the template or create blank databases. Each
 * query helper opens a connection of its own and closes it before returning, so no session lingers
 * between calls. At exit the destructor drops the databases it made, or stops the cluster if this
 * program started it.
 */
#include "support/pg_cluster.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/settings.hpp"
#include "data/UPoolConnection.hpp"

namespace dz::test {
namespace {

using ConnHandle = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Ends the program by abort, so no destructor runs, not even that of PgCluster.
[[noreturn]] void fatal(const std::string& message) {
    std::cerr << "test cluster: " << message << std::endl;
    std::abort();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fatal("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Within single quotes the shell treats every character literally except the quote itself, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote_shell(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) fatal("command failed: " + command);
}

ConnHandle connect(const std::string& socket_dir, std::string_view db, const char* user) {
    const std::string dbname(db);
    const char* keys[] = {"host", "port", "dbname", "user", "client_encoding", nullptr};
    const char* values[] = {socket_dir.c_str(), "5432", dbname.c_str(), user, "UTF8", nullptr};
    // The handle takes the connection before its status is checked, because libpq wants PQfinish
    // called even after a failed attempt.
    ConnHandle conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("test cluster: ") +
                                 (conn ? PQerrorMessage(conn.get()) : "out of memory"));
    }
    return conn;
}

// PQexec runs several statements in one implicit transaction unless the text controls transactions
// itself, and gives back only the last result. CREATE DATABASE and DROP DATABASE refuse to run in
// a transaction block, so they are sent one per call.
ResultHandle exec_on(PGconn* conn, std::string_view sql) {
    const std::string text(sql);
    ResultHandle result(PQexec(conn, text.c_str()), &PQclear);
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        throw std::runtime_error("test cluster: " + std::string(PQerrorMessage(conn)) +
                                 " in: " + text.substr(0, 200));
    }
    return result;
}

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Mixes in one byte at a time, letting the 64-bit product wrap, and prints 16 hex digits padded
// with zeros. The result only has to be the same for the same text; it names the template.
std::string fnv_hex(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace

PgCluster& PgCluster::instance() {
    static PgCluster cluster;
    return cluster;
}

PgCluster::PgCluster() {
    const char* host = std::getenv("DAZAVUD_TEST_PGHOST");
    // An empty variable counts as unset.
    if (host != nullptr && *host != '\0') {
        socket_dir_ = host;
    } else {
        start_own_cluster();
    }
    try {
        ensure_role_and_template();
    } catch (const std::exception& e) {
        fatal(e.what());
    }
}

void PgCluster::start_own_cluster() {
    const std::string script = std::string(DAZAVUD_SOURCE_DIR) + "/tests/support/pg_cluster.sh";
    std::unique_ptr<FILE, decltype(&::pclose)> out(
        ::popen((quote_shell(script) + " start").c_str(), "r"), &::pclose);
    if (!out) fatal("cannot run " + script);
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, out.get()) != nullptr;
    // The handle is released first, so the pipe is closed once only, and here, where the exit
    // status can be read.
    const int rc = ::pclose(out.release());
    std::string folder = got ? line : "";
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
    // The folder is the first line the script prints; it counts only if the script also ended with
    // success.
    if (rc != 0 || folder.empty()) fatal(script + " start failed");
    own_dir_ = folder;
    socket_dir_ = folder;
    // Should this program die without running its destructors, a watcher stops the
    // server once the program is gone, so no postgres outlives the test run.
    run("setsid sh -c " +
        quote_shell("while kill -0 " + std::to_string(::getpid()) +
                    " 2>/dev/null; do sleep 1; done; " + quote_shell(script) + " stop " +
                    quote_shell(own_dir_)) +
        " </dev/null >/dev/null 2>&1 &");
}

void PgCluster::ensure_role_and_template() {
    const std::string schema = read_file(std::string(DAZAVUD_SOURCE_DIR) + "/db/schema.sql");
    // The name follows the schema's text, so a changed schema.sql gets a new template on a cluster
    // that still holds the old one.
    template_ = "dz_template_" + fnv_hex(schema).substr(0, 12);

    auto admin = connect(socket_dir_, "postgres", "postgres");
    // Test programs may share one cluster: the first creates, the others wait.
    exec_on(admin.get(), "SELECT pg_advisory_lock(74221)");
    // CREATE ROLE has no IF NOT EXISTS, hence the block. The advisory lock belongs to the session,
    // so it is also released if a statement throws and admin is closed.
    exec_on(admin.get(),
            "DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'varentis') THEN "
            "CREATE ROLE varentis LOGIN CREATEDB; END IF; END$$");
    const auto found =
        exec_on(admin.get(), "SELECT 1 FROM pg_database WHERE datname = '" + template_ + "'");
    if (PQntuples(found.get()) == 0) {
        const std::string building = template_ + "_new";
        // A run that died while building may have left this database behind.
        exec_on(admin.get(), "DROP DATABASE IF EXISTS " + quote_ident(building));
        exec_on(admin.get(), "CREATE DATABASE " + quote_ident(building) +
                                 " OWNER varentis TEMPLATE template0 ENCODING 'UTF8'");
        {
            // The schema is loaded as varentis so that this role owns the tables. The inner scope
            // closes the connection before the rename, which PostgreSQL refuses while another
            // session is in the database.
            auto conn = connect(socket_dir_, building, "varentis");
            exec_on(conn.get(), schema);
        }
        // Renamed only when complete, so a half-built template is never cloned.
        exec_on(admin.get(),
                "ALTER DATABASE " + quote_ident(building) + " RENAME TO " + quote_ident(template_));
        exec_on(admin.get(), "ALTER DATABASE " + quote_ident(template_) + " IS_TEMPLATE true");
    }
    // Still under the lock, so programs that start together do not both try to create it.
    const auto local =
        exec_on(admin.get(), std::string("SELECT 1 FROM pg_database WHERE datname = '") +
                                 local_database() + "'");
    if (PQntuples(local.get()) == 0) {
        exec_on(admin.get(), "CREATE DATABASE " + quote_ident(local_database()) +
                                 " TEMPLATE template0 ENCODING 'UTF8'");
    }
    exec_on(admin.get(), "SELECT pg_advisory_unlock(74221)");
}

PgCluster::~PgCluster() {
    // An empty own_dir_ means the cluster goes on after this program, so only its own databases
    // are dropped; FORCE ends sessions still open in them. Results are ignored, as a destructor
    // has nobody to report to.
    if (own_dir_.empty()) {
        try {
            auto admin = connect(socket_dir_, "postgres", "postgres");
            for (const auto& db : created_) {
                PQclear(PQexec(
                    admin.get(),
                    ("DROP DATABASE IF EXISTS " + quote_ident(db) + " WITH (FORCE)").c_str()));
            }
        } catch (...) {
            // The cluster is gone already; nothing left to tidy.
        }
        return;
    }
    const std::string command =
        quote_shell(std::string(DAZAVUD_SOURCE_DIR) + "/tests/support/pg_cluster.sh") + " stop " +
        quote_shell(own_dir_) + " >/dev/null 2>&1";
    [[maybe_unused]] const int rc = std::system(command.c_str());
}

std::string PgCluster::fresh_database() {
    // The process id keeps programs on one cluster apart and the counter keeps the calls apart:
    // process 4711 makes dz_t_4711_1, then dz_t_4711_2. blank_database uses the same counter, so
    // the two never clash.
    std::string name = "dz_t_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
    exec_superuser("postgres", "CREATE DATABASE " + quote_ident(name) +
                                   " OWNER varentis TEMPLATE " + quote_ident(template_));
    // Recorded only after the CREATE succeeded, since the destructor drops what is listed here.
    created_.push_back(name);
    return name;
}

std::string PgCluster::blank_database() {
    std::string name = "dz_t_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
    exec_superuser("postgres", "CREATE DATABASE " + quote_ident(name) +
                                   " OWNER varentis TEMPLATE template0 ENCODING 'UTF8'");
    created_.push_back(name);
    return name;
}

std::string PgCluster::demo_database() {
    std::string db = fresh_database();
    exec(db, read_file(std::string(DAZAVUD_SOURCE_DIR) + "/db/demo.sql"));
    return db;
}

// The connection lasts for this call only, so a SET or a temporary table is gone by the next one.
void PgCluster::exec(std::string_view db, std::string_view sql) {
    auto conn = connect(socket_dir_, db, "varentis");
    exec_on(conn.get(), sql);
}

void PgCluster::exec_superuser(std::string_view db, std::string_view sql) {
    auto conn = connect(socket_dir_, db, "postgres");
    exec_on(conn.get(), sql);
}

std::vector<std::vector<std::optional<std::string>>> PgCluster::rows(std::string_view db,
                                                                     std::string_view sql,
                                                                     const char* user) {
    auto conn = connect(socket_dir_, db, user);
    const auto result = exec_on(conn.get(), sql);
    std::vector<std::vector<std::optional<std::string>>> out;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        auto& row = out.emplace_back();
        for (int c = 0; c < PQnfields(result.get()); ++c) {
            // libpq gives an empty string for null as well, so null has to be asked for
            // separately.
            if (PQgetisnull(result.get(), r, c)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(
                    std::string(PQgetvalue(result.get(), r, c),
                                static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
            }
        }
    }
    return out;
}

std::string PgCluster::value(std::string_view db, std::string_view sql, const char* user) {
    const auto all = rows(db, sql, user);
    if (all.empty() || all.front().empty() || !all.front().front()) return {};
    return *all.front().front();
}

// Builds one query, so all tables are read in the same statement; for two tables it is "select (a)
// || '#' || (b)". Each table needs an id column to be ordered by, and its name is quoted, so
// letter case counts.
std::string PgCluster::snapshot(std::string_view db,
                                std::initializer_list<std::string_view> tables) {
    std::string query;
    for (const auto table : tables) {
        query += query.empty() ? "select " : " || '#' || ";
        // string_agg over no rows is null, and null would turn the whole concatenation null;
        // coalesce keeps an empty table as an empty part.
        query += "(select coalesce(string_agg(x::text, '|' order by id), '') from " +
                 quote_ident(table) + " x)";
    }
    return query.empty() ? std::string() : value(db, query);
}

// Changes the program's settings and does not put the old values back, so a later test has to
// choose its own store.
void PgCluster::use_store(std::string_view db, std::string_view local_db) {
    auto& s = dz::settings();
    s.HostServer = socket_dir_;
    s.DataBaseServer = std::string(db);
    s.HostDBTirvel = socket_dir_;
    s.DataBaseDBTirvel = local_db.empty() ? std::string(local_database()) : std::string(local_db);
    dz::data::RegistrarConexoes();
}

// Only quotes are doubled. Backslashes pass unchanged, which is right while
// standard_conforming_strings is on, the PostgreSQL default.
std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace dz::test
