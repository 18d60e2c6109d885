#pragma once
// The audit trail: every write and print of the API, who made it and from
// where, what it changed and what the device was answered, in dazavud.audit
// of the local store.
//
//     audit::Entry entry{.action = audit::kCancelarItem, .codmesa = 12, .item = 7};
//     const std::string answer = TPedidosService::ExcluirItem(12, 7, &entry.antes);
//     entry.outcome = answer;
//     audit::record(api::actor_of(c), entry);  // after the store's commit
//
// Recording is best effort and bounded: without a local database nothing is
// recorded (said once at start-up); while it does not answer, the rows are
// lost, counted (lost_rows()) and logged once per outage. A device's answer
// never waits more than kRecordBound for it, and never changes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dz::json {
class ObjectWriter;
}

namespace dz::services::audit {

// Who made a write: a device (its credential names no waiter) or, once the
// devices sign waiters in, that waiter; and the connection's peer address.
inline constexpr std::string_view kDevice = "device";
struct Actor {
    std::string code;  // kDevice, or the signed-in waiter's code
    std::string name;  // the waiter's name; empty for a device
    std::string address;
};

// The actions, as the trail names them.
inline constexpr std::string_view kAbrirMesa = "abrir_mesa";
inline constexpr std::string_view kIncluirItem = "incluir_item";
inline constexpr std::string_view kEditarItem = "editar_item";
inline constexpr std::string_view kCancelarItem = "cancelar_item";
inline constexpr std::string_view kIncluirAdicional = "incluir_adicional";
inline constexpr std::string_view kExcluirAdicional = "excluir_adicional";
inline constexpr std::string_view kExcluirAdicionais = "excluir_adicionais";
inline constexpr std::string_view kIncluirPreferencia = "incluir_preferencia";
inline constexpr std::string_view kExcluirPreferencia = "excluir_preferencia";
inline constexpr std::string_view kExcluirPreferencias = "excluir_preferencias";
inline constexpr std::string_view kMarcarImpresso = "marcar_impresso";
inline constexpr std::string_view kImprimirCozinha = "imprimir_cozinha";
inline constexpr std::string_view kImprimirItem = "imprimir_item";
inline constexpr std::string_view kImprimirConferencia = "imprimir_conferencia";
// Asked from the admin page: a printer's test page, a journal job printed again.
inline constexpr std::string_view kTestePagina = "teste_impressao";
inline constexpr std::string_view kReimpressaoAdmin = "reimpressao";
// All of them, in that order.
[[nodiscard]] const std::vector<std::string_view>& actions();

// An item as a write found it or left it.
struct Item {
    std::string codpro;
    std::string nompro;
    double qtdpro = 0;
    std::string obs;
    double valtot = 0;
    std::string codven;  // the item's waiter
    std::string nomven;
};

// The item as the trail keeps it (antes, depois): {codpro, nompro, qtdpro,
// obs, valtot}; null for none.
void write_item(json::ObjectWriter& w, const std::optional<Item>& item);

struct Entry {
    std::string_view action;
    std::optional<std::int32_t> codmesa;
    std::optional<std::int32_t> item;
    std::string codven;  // the row's waiter: a signed-in one's seller, or the one the write names
    std::string nomven;
    std::optional<Item> antes;
    std::optional<Item> depois;
    std::string detail;   // what else names the change: an add-on, a preference
    std::string outcome;  // the answer text the device got
    std::string reason;   // the device's own words (X-Motivo)
};

// The header a device gives its reason in, percent-encoded UTF-8.
inline constexpr std::string_view kReasonHeader = "X-Motivo";
inline constexpr std::size_t kReasonChars = 200;
// The reason of a header value: percent-decoded, blanks trimmed. Raises
// dz::MvcError (400) for a value that is not percent-encoded UTF-8 without
// control characters, or longer than kReasonChars characters.
[[nodiscard]] std::string reason_of(std::string_view header);

// The longest a write's answer waits for its audit row.
inline constexpr std::chrono::milliseconds kRecordBound{500};

// Records an entry after the store's commit. Never throws.
void record(const Actor& actor, const Entry& entry) noexcept;

// Writes the trail's rows on a thread of its own, many to a transaction, so
// that the writes of a busy service share one local connection rather than
// queue for the pool. Made once at start-up, after the local store's keeper;
// its end writes the rows still waiting. Without one, record() writes its row
// itself.
class Writer {
  public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

  private:
    static void loop();
    std::thread thread_;
};

// Audit rows this process could not record (local database away).
[[nodiscard]] std::uint64_t lost_rows() noexcept;

// How many days the trail keeps: DAZAVUD_AUDIT_DAYS (1 to 36500), 90 by default.
[[nodiscard]] int retention_days();

// The trail's purge: once an hour, rows older than the retention are deleted,
// by one instance at a time (the others skip that round). Made once at
// start-up, after the local store's keeper; says once when the trail is off.
class Retention {
  public:
    using Report = std::function<void(const std::string&)>;
    explicit Retention(Report report);
    ~Retention();  // stops the purges (waits for one in progress)
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    // Purges once now; the rows deleted (0 when another instance held the turn).
    static std::int64_t purge(int days);
    // The purge's turn: a transaction-level advisory lock ("dzaudit" in ASCII).
    static constexpr std::int64_t kPurgeLock = 0x647A6175646974;

  private:
    void loop();

    Report report_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// A day of the trail, as the admin page reads it.
struct Row {
    std::int64_t id = 0;
    std::int64_t at = 0;  // Unix seconds
    std::string actor;
    std::string actor_name;
    std::string address;
    std::string action;
    std::optional<std::int32_t> codmesa;
    std::optional<std::int32_t> item;
    std::string codven;
    std::string nomven;
    std::optional<Item> antes;
    std::optional<Item> depois;
    std::string detail;
    std::string outcome;
    std::string reason;
};
struct Filter {
    std::int64_t from = 0;  // Unix seconds, inclusive
    std::int64_t to = 0;    // exclusive
    std::string codven;     // empty: every waiter
    std::string action;     // empty: every action
};
inline constexpr int kDayRowLimit = 10000;
struct Day {
    std::vector<Row> rows;  // oldest first, at most kDayRowLimit
    bool truncated = false;
};
// Raises dz::StoreError when the local store is off or does not answer.
[[nodiscard]] Day read_day(const Filter& filter);

}  // namespace dz::services::audit
