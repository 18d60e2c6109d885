#pragma once
// Connection definitions and store access. Each service operation takes its own
// Connection (a lease from the pool for that one operation), runs its statements
// and gives it back when the Connection object goes out of scope.
//
// One read:    auto rs = read(kConexaoLumbraEstoque, sql, params);
// Read form:   Connection conn(kConexaoLumbraEstoque); auto rs = conn.query(sql, params);
// Write form:  Connection conn(kConexaoLumbraEstoque); Transaction tx(conn);
//              tx.exec(...); tx.commit();   // destructor rolls back unless committed

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/pg_types.hpp"
#include "data/result_set.hpp"

struct pg_conn;

namespace dz::data {

inline constexpr std::string_view kConexaoLumbraEstoque = "CONEXAO_SERVIDOR_LUMBRA_ESTOQUE";
inline constexpr std::string_view kConexaoDbTirvelLoc = "CONEXAO_SERVIDOR_DBTIRVELLOC";
// Connections kept for the local database by default (DAZAVUD_LOCALDB_POOL_SIZE).
inline constexpr std::size_t kLocalPoolSize = 8;

// Registers the two connection definitions from dz::settings() and the
// environment (passwords, the local database's user, pool size, timeouts).
// Connects to nothing.
void RegistrarConexoes();

// Whether the named definition's store answers a trivial statement within the
// given time (lease, connect and statement together). Never throws.
[[nodiscard]] bool store_answers(std::string_view definition_name,
                                 std::chrono::milliseconds within) noexcept;

// Whether an operation waits for a pooled connection right now, in any pool:
// one atomic load, no lock.
[[nodiscard]] bool operations_queue() noexcept;

// Named statement parameters (":codmesa"), always bound as typed values.
class Params {
  public:
    Params& set(std::string_view name, std::int32_t value);
    Params& set(std::string_view name, double value);
    Params& set(std::string_view name, std::string_view text);
    Params& set(std::string_view name, const char* text) {
        return set(name, std::string_view(text));
    }
    Params& set_date(std::string_view name, pg::CivilDate date);
    Params& set_timestamp(std::string_view name, pg::CivilDate date, int hour, int minute,
                          int second);
    Params& set_null(std::string_view name, unsigned type_oid);
    // A text value whose type the store infers from its use (type OID 0), for
    // literals compared with columns whose types the caller does not know.
    Params& set_untyped(std::string_view name, std::string_view text);

    struct Value {
        std::string name;   // without the colon, compared without regard to letter case
        unsigned type_oid;  // pg::Oid
        std::string text;   // the value in the store's text input form
        bool is_null = false;
    };
    [[nodiscard]] const std::vector<Value>& values() const noexcept { return values_; }

  private:
    std::vector<Value> values_;
};

class Connection {
  public:
    // Takes a connection on the named definition; raises StoreError when the
    // store cannot be reached (after the connect time-out).
    explicit Connection(std::string_view definition_name);
    // The same, with a deadline of its own for the whole lease in place of the
    // definition's operation time-out.
    Connection(std::string_view definition_name, std::chrono::milliseconds within);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement outside any transaction (the read form).
    ResultSet query(std::string_view sql, const Params& params = {});

    // The server process serving this connection (for diagnostics and tests).
    [[nodiscard]] int backend_pid() const;
    // When the lease's operation must be over.
    [[nodiscard]] std::chrono::steady_clock::time_point deadline() const noexcept;

    struct Impl;

  private:
    friend class Transaction;
    std::unique_ptr<Impl> impl_;
};

// One statement outside any transaction on a connection of its own, given back
// to the pool as soon as the rows are in: a ResultSet needs no connection, so
// whatever the caller makes of the rows holds none.
ResultSet read(std::string_view definition_name, std::string_view sql, const Params& params = {});

class Transaction {
  public:
    // BEGIN goes out with the first statement, in its round trip.
    explicit Transaction(Connection& connection);
    ~Transaction();  // rolls back unless committed; never throws
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    ResultSet exec(std::string_view sql, const Params& params = {});
    // When COMMIT was sent and no answer came (the connection cut or lost,
    // the deadline passed), raises StoreError in_doubt(): the transaction may
    // have committed; settle it by its id (data/xact_status.hpp).
    void commit();
    void rollback();  // explicit rollback; a failure of it raises StoreError
    // The failure that escaped the first exec was BEGIN's (or the connection's
    // before BEGIN was answered): the transaction never started.
    [[nodiscard]] bool failed_to_begin() const noexcept;
    // Whether a statement began the transaction and it is still open.
    [[nodiscard]] bool begun() const noexcept;
    // Before the first statement: its BEGIN also asks the transaction's id
    // (pg_current_xact_id), in the same round trip. xact_id() is that id
    // once the first statement ran (empty before, or when not asked).
    void ask_xact_id() noexcept;
    [[nodiscard]] const std::string& xact_id() const noexcept;

  private:
    Connection& connection_;
    bool open_ = true;
};

}  // namespace dz::data
