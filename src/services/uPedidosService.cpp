/*
 * Carries out a restaurant's table orders against the store: opening tables, adding, editing and
 * cancelling items, their add-ons and preferences, and the lists the devices show. Lists go
 * through run_list, and writes through run_write or run_write_then, whose lambda returns the
 * answer text. A returned kErro still commits, so refusals over arguments or approval come before
 * the first change. Writes that alter a table's total take travar_mesa before they touch it, so
 * they build on what earlier writers committed. A kitchen notice waits in print_queue::Held until
 * the transaction's outcome is known.
 */
#include "services/uPedidosService.hpp"

#include <cmath>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "data/UFuncoes.hpp"
#include "data/UPoolConnection.hpp"
#include "data/regional.hpp"
#include "services/kitchen_notice.hpp"
#include "services/print_queue.hpp"
#include "services/service_courses.hpp"

namespace dz::services {

namespace {

using data::Params;
using data::Transaction;
using detail::kErro;
using detail::kSucesso;

using detail::travar_mesa;

// How many of the item rows an add-on change touched are active ("V").
int itens_ativos(const data::ResultSet& itens) {
    // Column 0 is the sitlan that the callers' updates return. They multiply the add-on's value by
    // this count, so a cancelled or missing item counts 0 and leaves the table's total alone.
    int ativos = 0;
    for (int r = 0; r < itens.row_count(); ++r)
        if (itens.as_text(r, 0) == "V") ++ativos;
    return ativos;
}

// An item as it stood before a change, for the kitchen's ticket and the audit trail.
constexpr std::string_view kItemAntes =
    "select qtdpro, coalesce(obs, '') as obs, sitlan, codpro, nompro, valtot, codven, nomven,"
    " impresso = 'S' as impresso from arqmesasitens where id = :idlan and codmesa = :codmesa";
// Gives a row for 'S' alone, so a null impresso reads as not printed, and so does an id that
// belongs to another table.
constexpr std::string_view kImpresso =
    "select 1 from arqmesasitens where id = :idlan and codmesa = :codmesa and impresso = 'S'";

// Whether the kitchen has the item on paper, for an act that then costs the
// restaurant money; asked only where a manager's approval is.
bool na_cozinha(Transaction& tx, std::int32_t codmesa, std::int32_t id) {
    return !tx.exec(kImpresso, Params().set("idlan", id).set("codmesa", codmesa)).empty();
}

// What the audit trail keeps of the item kItemAntes read.
void guardar_antes(const data::ResultSet& antes, std::optional<audit::Item>* destino) {
    // A caller that keeps no trail passes null. With no item found the destination stays as it
    // was. It is filled inside the write, before the outcome is known, so a refused or rolled back
    // write leaves it filled too.
    if (destino == nullptr || antes.empty()) return;
    audit::Item item;
    item.codpro = antes.as_text(0, "codpro");
    item.nompro = antes.as_text(0, "nompro");
    item.qtdpro = antes.as_double(0, "qtdpro");
    item.obs = antes.as_text(0, "obs");
    item.valtot = antes.as_double(0, "valtot");
    item.codven = antes.as_text(0, "codven");
    item.nomven = antes.as_text(0, "nomven");
    *destino = std::move(item);
}

// A sum over no rows is null, and coalesce makes it 0, so a table whose items are all cancelled
// gets a total of 0.
constexpr std::string_view kSomarItens =
    "select Coalesce(sum(valtot),0) from arqmesasitens where codmesa = :codmesa   and sitlan = "
    ":sitlan";
constexpr std::string_view kGravarTotal =
    "update arqmesas set vrtotal = :vrtotal where codmesa = :codmesa";

// The table's total from its active items, as this transaction sees them.
void recalcular_total(Transaction& tx, std::int32_t codmesa) {
    // Sums afresh instead of adding a difference, so running it again gives the same total: active
    // items of 20 and 15.5 beside a cancelled one of 8 give 35.5. The caller must hold
    // travar_mesa: otherwise two writers could each sum before the other commits, and the later
    // update would leave out an item.
    const auto soma = tx.exec(kSomarItens, Params().set("codmesa", codmesa).set("sitlan", "V"));
    const double total = soma.as_double(0, 0);
    tx.exec(kGravarTotal, Params().set("vrtotal", total).set("codmesa", codmesa));
}

// A quantity, price or total a restaurant writes: zero (a courtesy item, a
// free add-on) or more. A negative, NaN or infinite value is no order.
bool valor_aceito(double valor) { return std::isfinite(valor) && valor >= 0; }

// One reading of the local clock, so a row's date and time text agree.
struct Momento {
    data::pg::CivilDate data;
    std::string hora;  // the long time format of the regional settings
};

Momento agora() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    // Fills a struct of this call's own, where localtime would share one static buffer between
    // threads.
    localtime_r(&t, &local);
    // tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 is January 2025.
    return {{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
             static_cast<unsigned>(local.tm_mday)},
            data::regional().format_long_time(local.tm_hour, local.tm_min, local.tm_sec)};
}

}  // namespace

// ---------------------------------------------------------------- tables

std::string TPedidosService::AbrirMesa(std::string_view pMesa, std::string_view pCodUsu,
                                       std::string_view pNomUsu) {
    return detail::run_write(kErro, [&](Transaction& tx) -> std::string {
        if (pMesa.empty()) return std::string(kErro);
        // Parsed inside the write, so a text that is no integer ends in the course's failure
        // handler and answers kErro, like the empty text refused above.
        const std::int32_t codmesa = parse_int32(pMesa);
        travar_mesa(tx, codmesa);
        // An open row is not opened again: its waiter stays. Read after the
        // lock, in a statement of its own, so an opening that held the lock
        // just before is seen committed.
        if (!tx.exec("select 1 from arqmesas where codmesa = :codmesa and sitmesa = 'O' limit 1",
                     Params().set("codmesa", codmesa))
                 .empty())
            return std::string(kSucesso);
        // Read after the lock, so the opening time does not include the wait for another writer of
        // the same table.
        const Momento momento = agora();
        Params p;
        // databe takes the day at midnight and horabe the time as text, cut to 8, which holds
        // "14:05:09" whole. Every table opens under the same client, 999999, and the waiter comes
        // from the caller.
        p.set("codmesa", codmesa)
            .set_timestamp("databe", momento.data, 0, 0, 0)
            .set("horabe", utf8_prefix(momento.hora, 8))
            .set("codcli", "999999")
            .set("nomcli", "CONSUMIDOR")
            .set("sitmesa", "O")
            .set("codven", pCodUsu)
            .set("nomven", pNomUsu);
        tx.exec(
            "insert into arqmesas (codmesa, databe, horabe, codcli, nomcli, sitmesa,"
            " vrtotal, vracrescimo, vrdesconto, vrliquido, codven, nomven)"
            " values (:codmesa, :databe, :horabe, :codcli, :nomcli, :sitmesa,"
            " 0, 0, 0, 0, :codven, :nomven)",
            p);
        // The transaction sees its own insert. Finding no row, as when a trigger on the table
        // suppresses the insert, answers kErro although no statement failed.
        const auto lida = tx.exec("select 1 from arqmesas where codmesa = :codmesa",
                                  Params().set("codmesa", codmesa));
        return std::string(lida.empty() ? kErro : kSucesso);
    });
}

// One read outside any transaction. No row gives empty text, and so does a value that cannot be
// put in the envelope; a failure of the store itself is raised before the try and reaches the
// caller.
std::string TPedidosService::RetornarSituacaoMesa(std::int32_t pMesa) {
    const auto rs = data::read(data::kConexaoLumbraEstoque,
                               "select sitmesa from arqmesas where codmesa = :codmesa limit 1",
                               Params().set("codmesa", pMesa));
    if (rs.empty()) return {};
    try {
        return detail::envelope("sitmesa", rs.as_text(0, 0));
    } catch (const std::exception&) {
        return {};
    }
}

std::string TPedidosService::GetPedidos() {
    // No filter and no order: rows of whatever sitmesa come back, in the order the store gives
    // them.
    return detail::run_list("select * from arqmesas ", Params());
}

std::string TPedidosService::GerarID(std::string_view pValor) {
    // The failure text equals the answer for an unknown name, so a device sees id 0 in both cases,
    // which AddItem takes as no id. nextval is not undone by a rollback, so a number drawn in a
    // failed write is skipped, not handed out again.
    return detail::run_write(R"({"id":"0"})", [&](Transaction& tx) -> std::string {
        // The names are compared exactly: a name outside this table draws nothing.
        static constexpr std::pair<std::string_view, std::string_view> kSequencias[] = {
            {"MESAS", "select nextval('arqmesas_id_seq');"},
            {"MESAS_ITENS", "select nextval('arqmesasitens_id_seq');"},
            {"MESAS_ADICIONAIS", "select nextval('arqmesasadicionais_id_seq');"},
            {"MESAS_PREFERENCIAS", "select nextval('arqmesaspreferencias_id_seq');"},
        };
        std::int64_t numero = 0;
        for (const auto& [nome, sql] : kSequencias) {
            if (pValor != nome) continue;
            const auto rs = tx.exec(sql);
            const int col = rs.column_index("nextval");
            // The answer is one above the value drawn: nextval 41 gives {"id":"42"}. A null gives
            // 1.
            numero = rs.is_null(0, col) ? 1 : rs.as_int64(0, col) + 1;
            break;
        }
        return detail::envelope("id", std::to_string(numero));
    });
}

// ---------------------------------------------------------------- items

// An item already stored under the device's id: a repeat of the same add, or
// another item under an id used twice. The device's values are read in as the
// table's own column types (json_populate_record), so a value the store rounds
// or pads compares as stored. The clock's date and time, and the state, which
// a cancel changes, are not the device's.
constexpr std::string_view kItemJaGravado =
    "select count(*) filter (where"
    "         t.codmesa is not distinct from n.codmesa and t.codgru is not distinct from n.codgru"
    "         and t.codpro is not distinct from n.codpro and t.nompro is not distinct from n.nompro"
    "         and t.qtdpro is not distinct from n.qtdpro and t.numfab is not distinct from n.numfab"
    "         and t.valbai is not distinct from n.valbai and t.valtot is not distinct from n.valtot"
    "         and t.codven is not distinct from n.codven and t.nomven is not distinct from n.nomven"
    "         and t.unipro is not distinct from n.unipro and t.preven is not distinct from n.preven"
    "         and t.obs is not distinct from n.obs) as iguais"
    "  from arqmesasitens t,"
    "       json_populate_record(null::arqmesasitens, json_build_object("
    "         'codmesa', :codmesa::text, 'codgru', :codgru::text, 'codpro', :codpro::text,"
    "         'nompro', :nompro::text, 'qtdpro', :qtdpro::text, 'numfab', :numfab::text,"
    "         'valbai', :valbai::text, 'valtot', :valtot::text, 'codven', :codven::text,"
    "         'nomven', :nomven::text, 'unipro', :unipro::text, 'preven', :preven::text,"
    "         'obs', :obs::text)) n"
    " where t.id = :id";

// Looks under every table: an id stored on table 3 is also taken for an add on table 5, which then
// differs in codmesa and is refused.
constexpr std::string_view kIdItemUsado = "select 1 from arqmesasitens where id = :id limit 1";

std::string TPedidosService::AddItem(const model::TMesasItens& pItemMesa) {
    // Refused before a connection is taken. Each of the four numbers must pass, and a quantity of
    // 0 does.
    if (!valor_aceito(pItemMesa.qtdpro) || !valor_aceito(pItemMesa.valbai) ||
        !valor_aceito(pItemMesa.valtot) || !valor_aceito(pItemMesa.preven))
        return std::string(kErro);
    return detail::run_write(kErro, [&](Transaction& tx) -> std::string {
        const Momento momento = agora();
        // One set of values serves both the comparison in kItemJaGravado and the insert, so a
        // repeat is judged by what the insert would store, including the name cut to 50.
        Params p;
        p.set("id", pItemMesa.id)
            .set("codmesa", pItemMesa.codmesa)
            .set("codgru", pItemMesa.codgru)
            .set("codpro", pItemMesa.codpro)
            .set("nompro", utf8_prefix(pItemMesa.nompro, 50))
            .set("qtdpro", pItemMesa.qtdpro)
            .set("numfab", pItemMesa.numfab)
            .set("valbai", pItemMesa.valbai)
            .set("valtot", pItemMesa.valtot)
            .set("sitlan", "V")
            .set("codven", pItemMesa.codven)
            .set("nomven", pItemMesa.nomven)
            .set("horite", momento.hora)
            .set("unipro", pItemMesa.unipro)
            .set_date("databe", momento.data)
            .set("preven", pItemMesa.preven)
            .set("obs", pItemMesa.obs);
        // A device draws its item's id before adding it, and sends the add
        // again when the answer is lost: a stored item with that id and the
        // same values is that add, done; other values under it are refused
        // as any second item under one id is. Id 0 is no id of a device's.
        // The id's own lock is enough to make the check and the insert one
        // step, so it comes before the table's lock and keeps that one short;
        // no writer takes the two in the other order.
        // The values are compared only when the id is taken, which a first
        // add never finds.
        if (pItemMesa.id > 0) {
            // Lock first, then look: a second add of the same id waits here until the first has
            // ended, and its check, a statement of its own, then sees the committed row. Looking
            // before the lock, both could find nothing and both insert.
            detail::travar_id_item(tx, pItemMesa.id);
            if (!tx.exec(kIdItemUsado, Params().set("id", pItemMesa.id)).empty()) {
                const auto gravado = tx.exec(kItemJaGravado, p);
                // iguais counts the rows under this id whose compared values all match, nulls
                // matching nulls. Either answer leaves before travar_mesa, so a repeat inserts
                // nothing, leaves the total alone and announces no table.
                return std::string(gravado.as_int(0, "iguais") > 0 ? kSucesso : kErro);
            }
        }
        travar_mesa(tx, pItemMesa.codmesa);
        tx.exec(
            "insert into arqmesasitens (id, codmesa, codgru, codpro, nompro, qtdpro, numfab,"
            " valbai, valtot, sitlan, codven, nomven, horite, unipro, databe, preven, obs)"
            " values (:id, :codmesa, :codgru, :codpro, :nompro, :qtdpro, :numfab,"
            " :valbai, :valtot, :sitlan, :codven, :nomven, :horite, :unipro, :databe,"
            " :preven, :obs)",
            p);
        // Must follow the insert, so that the new item is in the sum.
        recalcular_total(tx, pItemMesa.codmesa);
        return std::string(kSucesso);
    });
}

std::string TPedidosService::EditarItem(const model::TMesasItens& pItemMesa,
                                        const Approval& approval,
                                        std::optional<audit::Item>* pAntes) {
    // valbai and preven are not checked because the update below does not write them.
    if (!valor_aceito(pItemMesa.qtdpro) || !valor_aceito(pItemMesa.valtot))
        return std::string(kErro);
    // Declared outside the write so that it outlives both lambdas: the first fills it through
    // avisar_cozinha, the second settles it with the outcome. If a COMMIT got no answer and its
    // fate stays unknown, the second is not called.
    print_queue::Held aviso;
    return detail::run_write_then(
        kErro,
        [&](Transaction& tx) -> std::string {
            // Comes before the earlier state is read, so no other holder of this lock can change
            // the item between that read and the update.
            travar_mesa(tx, pItemMesa.codmesa);
            const auto antes =
                tx.exec(kItemAntes,
                        Params().set("idlan", pItemMesa.idlan).set("codmesa", pItemMesa.codmesa));
            // Ahead of the approval check, so a refused edit also hands the earlier item to the
            // caller. The check concerns a reduction only: a printed item going from 3 to 2 needs
            // approval, while one going from 2 to 3, or one already cancelled, does not.
            guardar_antes(antes, pAntes);
            // Less of a printed item costs what the kitchen may have made.
            if (!antes.empty() && antes.as_bool(0, "impresso") &&
                antes.as_text(0, "sitlan") != "C" &&
                pItemMesa.qtdpro < antes.as_double(0, "qtdpro") && !approval.allows_costly_act())
                return std::string(kErro);
            // Only an item of the table named with it; an edit that changed no
            // item leaves every total as it stands.
            const auto editados = tx.exec(
                "UPDATE arqmesasitens   SET qtdpro = :qtdpro, valtot = :valtot,       obs = :obs"
                " WHERE id = :idlan and codmesa = :codmesa returning id",
                Params()
                    .set("qtdpro", pItemMesa.qtdpro)
                    .set("valtot", pItemMesa.valtot)
                    .set("obs", pItemMesa.obs)
                    .set("idlan", pItemMesa.idlan)
                    .set("codmesa", pItemMesa.codmesa));
            // The kitchen hears of a change of what it prepares: the quantity or the note.
            if (!antes.empty() && (antes.as_double(0, "qtdpro") != pItemMesa.qtdpro ||
                                   antes.as_text(0, "obs") != pItemMesa.obs)) {
                // The update has run, so the row already holds the new quantity and the old one
                // must go along as an argument. An edit that changes only valtot does not get
                // here.
                avisar_cozinha(tx, pItemMesa.codmesa, pItemMesa.idlan, detail::Aviso::alterado,
                               antes.as_double(0, "qtdpro"), aviso);
            }
            if (!editados.empty()) recalcular_total(tx, pItemMesa.codmesa);
            // Also the answer when no row matched: an id that is not under this table changes
            // nothing and is not reported as a failure.
            return std::string(kSucesso);
        },
        [&](bool committed) noexcept { aviso.settle(committed); });
}

// The row stays in the table: its sitlan becomes 'C', which takes it out of the sum in kSomarItens
// and out of the list of GetItensMesa. Cancelling again succeeds, gives the same total and sends
// no second notice.
std::string TPedidosService::ExcluirItem(std::int32_t pCodMesa, std::int32_t pIdLan,
                                         const Approval& approval,
                                         std::optional<audit::Item>* pAntes) {
    print_queue::Held aviso;
    return detail::run_write_then(
        kErro,
        [&](Transaction& tx) -> std::string {
            travar_mesa(tx, pCodMesa);
            const auto antes =
                tx.exec(kItemAntes, Params().set("idlan", pIdLan).set("codmesa", pCodMesa));
            guardar_antes(antes, pAntes);
            // Here a printed item needs approval whatever its quantity, while an edit needs it
            // only for a reduction. An item already cancelled passes, so a repeated cancel is not
            // refused.
            if (!antes.empty() && antes.as_bool(0, "impresso") &&
                antes.as_text(0, "sitlan") != "C" && !approval.allows_costly_act())
                return std::string(kErro);
            // As in an edit: an item is cancelled only under its own table.
            const auto cancelados = tx.exec(
                "update arqmesasitens   set sitlan = :sitlan WHERE id = :idlan"
                " and codmesa = :codmesa returning id",
                Params().set("sitlan", "C").set("idlan", pIdLan).set("codmesa", pCodMesa));
            // Once: cancelling an item cancelled before tells the kitchen nothing new.
            if (!antes.empty() && antes.as_text(0, "sitlan") != "C") {
                avisar_cozinha(tx, pCodMesa, pIdLan, detail::Aviso::cancelado,
                               antes.as_double(0, "qtdpro"), aviso);
            }
            if (!cancelados.empty()) recalcular_total(tx, pCodMesa);
            return std::string(kSucesso);
        },
        [&](bool committed) noexcept { aviso.settle(committed); });
}

std::string TPedidosService::MarcarItemMesaComoImpresso(std::int32_t pIdItemMesa) {
    // The item is found by id alone, and its table is read back from the row only to be announced.
    // The table's lock is not taken, since the mark does not enter the total. An id that matches
    // no row still answers success.
    return detail::run_write(kErro, [&](Transaction& tx) -> std::string {
        tx.exec("UPDATE arqmesasitens   SET impresso = :impresso WHERE id = :idlan",
                Params().set("impresso", "S").set("idlan", pIdItemMesa));
        // Its table, announced to the devices once this commits.
        const auto mesa = tx.exec("select codmesa from arqmesasitens where id = :idlan",
                                  Params().set("idlan", pIdItemMesa));
        if (!mesa.empty() && !mesa.is_null(0, 0)) detail::anunciar_mesa(mesa.as_int(0, 0));
        return std::string(kSucesso);
    });
}

std::string TPedidosService::GetItensMesa(std::string_view pMesa) {
    // A table number that is not an integer fails like a refused statement.
    const std::int32_t codmesa = parse_int32(pMesa);
    // The inner join leaves out an item whose group has no row in arqgru. The display texts are
    // joined with ||, which gives null as soon as one part is null, so an item without a waiter's
    // name has a null det02. A null impresso shows as "Não".
    return detail::run_list(
        "select 'Garço: ' || i.codven || '-' || i.nomven as det02,"
        " 'Produto: ' || i.nompro as titulo,"
        " 'Qtd.: ' || i.qtdpro::text || '     Preço: ' || to_char(i.valbai, 'LG990D99') as det01,"
        " 'Total: ' || to_char(i.valtot, 'LG990D99') as det03,"
        " i.sitlan, i.valtot, i.qtdpro, i.codmesa, i.codgru, g.nomgru, i.codpro, i.nompro,"
        " i.unipro, i.numfab, i.valbai, i.obs, i.idlan, i.id,"
        " 'Impresso: ' || case when i.impresso = 'S' then 'Sim' else 'Não' end as impresso"
        " from arqmesasitens i"
        " inner join arqgru g on g.codgru = i.codgru"
        " where i.codmesa = :codmesa"
        " and i.sitlan = 'V'",
        Params().set("codmesa", codmesa));
}

// ---------------------------------------------------------------- add-ons and preferences

std::string TPedidosService::GetAdicionais(std::string_view pCodGru, std::string_view pCodPro) {
    // The base statement has no condition, so with both codes empty the list covers every add-on
    // these joins reach. Only fixed text is appended; the codes themselves travel as parameters.
    std::string sql =
        "select ai.* from arqadicionaisitens ai"
        " inner join arqadicionais a on a.id = ai.idadicional"
        " inner join arqest e on e.idadicional = a.id";
    Params p;
    // The word that joins the next condition. With both codes given the statement ends in "where
    // e.codgru = :codgru and e.codpro = :codpro"; with the product alone, its condition gets the
    // "where".
    const char* ligacao = " where ";
    if (!pCodGru.empty()) {
        sql += ligacao;
        sql += "e.codgru = :codgru";
        p.set("codgru", data::ZerosAEsquerda(pCodGru, 4));
        ligacao = " and ";
    }
    if (!pCodPro.empty()) {
        sql += ligacao;
        sql += "e.codpro = :codpro";
        p.set("codpro", data::ZerosAEsquerda(pCodPro, 6));
    }
    return detail::run_list(sql, p);
}

std::string TPedidosService::GetPreferencias(std::string_view pCodGru, std::string_view pCodPro) {
    // Both conditions stand at all times: an empty code goes through ZerosAEsquerda and is
    // compared, not dropped as in GetAdicionais.
    return detail::run_list(
        "select * from arqpreferencias where codgru = :codgru and codpro = :codpro",
        Params()
            .set("codgru", data::ZerosAEsquerda(pCodGru, 4))
            .set("codpro", data::ZerosAEsquerda(pCodPro, 6)));
}

std::string TPedidosService::GetAdicionaisItemMesa(std::string_view pCodMesa,
                                                   std::int32_t pIdItemMesa) {
    // Outside any guard, so a table number that is no integer raises to the caller, while a table
    // without add-ons answers empty text.
    const std::int32_t codmesa = parse_int32(pCodMesa);
    return detail::run_list(
        "select * from arqmesasadicionais where codmesa = :codmesa and iditemmesa = :iditemmesa",
        Params().set("codmesa", codmesa).set("iditemmesa", pIdItemMesa));
}

std::string TPedidosService::GetPreferenciasItemMesa(std::string_view pCodMesa,
                                                     std::int32_t pIdItemMesa) {
    const std::int32_t codmesa = parse_int32(pCodMesa);
    return detail::run_list(
        "select * from arqmesaspreferencias where codmesa = :codmesa and iditemmesa = :iditemmesa",
        Params().set("codmesa", codmesa).set("iditemmesa", pIdItemMesa));
}

std::string TPedidosService::IncluirAdicionais(const model::TAdicionais& pAdicionais) {
    // Tested on the model's own money value, before its conversion to double.
    if (pAdicionais.valor < 0) return std::string(kErro);
    return detail::run_write(kErro, [&](Transaction& tx) -> std::string {
        // The updates below add to stored amounts. Without the lock, a recalcular_total running at
        // the same time could write over vrtotal with a sum taken before this add-on.
        travar_mesa(tx, pAdicionais.codmesa);
        const double valor = model::money_to_double(pAdicionais.valor);
        tx.exec(
            "insert into arqmesasadicionais ( codmesa,iditemmesa,idadicionalitem,nompro,valor)"
            " values ( :codmesa,:iditemmesa,:idadicionalitem,:nompro,:valor)",
            Params()
                .set("codmesa", pAdicionais.codmesa)
                .set("iditemmesa", pAdicionais.iditemmesa)
                .set("idadicionalitem", pAdicionais.idadicionalitem)
                .set("nompro", pAdicionais.nompro)
                .set("valor", valor));
        // The returned sitlan decides what the table gains. An add-on of 2.5 raises its item's
        // valbai and valtot by 2.5 in any state, but vrtotal by 2.5 only if the item is 'V'; for a
        // cancelled item, or when no item matched, vrtotal gains 0.
        const auto itens = tx.exec(
            "update arqmesasitens set valbai = valbai + :valbai,       valtot = valtot + :valtot"
            " where codmesa = :codmesa   and id = :idlan returning sitlan",
            Params()
                .set("valbai", valor)
                .set("valtot", valor)
                .set("codmesa", pAdicionais.codmesa)
                .set("idlan", pAdicionais.iditemmesa));
        // The table total counts active items only: an add-on of a cancelled
        // or missing item must not raise it.
        tx.exec("update arqmesas set vrtotal = vrtotal + :vrtotal where codmesa = :codmesa",
                Params()
                    .set("vrtotal", valor * itens_ativos(itens))
                    .set("codmesa", pAdicionais.codmesa));
        return std::string(kSucesso);
    });
}

std::string TPedidosService::IncluirPreferencias(const model::TPreferencias& pPreferencias) {
    return detail::run_write(kErro, [&](Transaction& tx) -> std::string {
        tx.exec(
            "insert into arqmesaspreferencias ( codmesa,iditemmesa,idpreferenciaitem,descricao)"
            " values ( :codmesa,:iditemmesa,:idpreferenciaitem,:descricao)",
            Params()
                .set("codmesa", pPreferencias.codmesa)
                .set("iditemmesa", pPreferencias.iditemmesa)
                .set("idpreferenciaitem", pPreferencias.idpreferenciaitem)
                .set("descricao", pPreferencias.descricao));
        // A preference carries no value, so no total changes and the table's lock is not taken.
        // The announcement travar_mesa would have made is therefore made here.
        detail::anunciar_mesa(pPreferencias.codmesa);
        return std::string(kSucesso);
    });
}

std::string TPedidosService::ExcluirAdicionalItemMesa(std::int32_t pIdItemMesa,
                                                      std::int32_t pIdAdicionalItem, double pValor,
                                                      std::string_view pCodMesa,
                                                      const Approval& approval) {
    // Ids start at 1. A pValor of 0 passes, and the add-on is then removed without changing an
    // amount.
    if (pIdItemMesa < 1 || pIdAdicionalItem < 1 || !valor_aceito(pValor)) return std::string(kErro);
    print_queue::Held aviso;
    return detail::run_write_then(
        kErro,
        [&](Transaction& tx) -> std::string {
            const std::int32_t codmesa = parse_int32(pCodMesa);
            travar_mesa(tx, codmesa);
            // asked() comes first, so the query in na_cozinha is spared where no approval is in
            // use. A refusal leaves before the delete, with nothing to undo.
            if (approval.asked() && na_cozinha(tx, codmesa, pIdItemMesa) &&
                !approval.allows_costly_act())
                return std::string(kErro);
            // The amount follows the rows this removal itself deleted, so two
            // removals of the same add-on take its value off once.
            const auto removidos = tx.exec(
                "delete from arqmesasadicionais WHERE iditemmesa = :iditemmesa"
                "   and id = :idadicionalitem returning id",
                Params().set("iditemmesa", pIdItemMesa).set("idadicionalitem", pIdAdicionalItem));
            // One deleted row with a pValor of 2.5 takes 2.5 off. A repeat deletes no row, so 0
            // times 2.5 is 0 and both updates leave the amounts as they are. The delete matches
            // the row's own id, not the column idadicionalitem that RetornarQtdAdicional counts
            // by.
            const double valor = removidos.row_count() * pValor;
            const auto itens = tx.exec(
                "update arqmesasitens set valbai = valbai - :valbai,       valtot = valtot - "
                ":valtot"
                " where codmesa = :codmesa   and id = :idlan returning sitlan",
                Params()
                    .set("valbai", valor)
                    .set("valtot", valor)
                    .set("codmesa", codmesa)
                    .set("idlan", pIdItemMesa));
            // The mirror of IncluirAdicionais: a cancelled item is not part of vrtotal, so its
            // add-on takes nothing off the table.
            tx.exec("update arqmesas set vrtotal = vrtotal - :vrtotal where codmesa = :codmesa",
                    Params().set("vrtotal", valor * itens_ativos(itens)).set("codmesa", codmesa));
            // The braces stand where an edit passes the earlier quantity, which the removal of an
            // add-on leaves alone.
            if (!removidos.empty())
                avisar_cozinha(tx, codmesa, pIdItemMesa, detail::Aviso::alterado, {}, aviso);
            return std::string(kSucesso);
        },
        [&](bool committed) noexcept { aviso.settle(committed); });
}

std::string TPedidosService::ExcluirAdicionaisMesa(std::int32_t pCodMesa, std::int32_t pIdItemMesa,
                                                   const Approval& approval) {
    print_queue::Held aviso;
    return detail::run_write_then(
        kErro,
        [&](Transaction& tx) -> std::string {
            // Returned from inside the write, so the course still commits and settles aviso, which
            // nothing has filled.
            if (pCodMesa <= 0) return std::string(kErro);
            if (approval.asked() && na_cozinha(tx, pCodMesa, pIdItemMesa) &&
                !approval.allows_costly_act())
                return std::string(kErro);
            const auto removidos = tx.exec(
                "delete from arqmesasadicionais WHERE codmesa = :codmesa   and IdItemMesa = "
                ":IdItemMesa returning id",
                Params().set("codmesa", pCodMesa).set("IdItemMesa", pIdItemMesa));
            // Only a removal that found rows is announced and told to the kitchen; a repeat finds
            // none and simply answers success.
            if (!removidos.empty()) {
                detail::anunciar_mesa(pCodMesa);
                avisar_cozinha(tx, pCodMesa, pIdItemMesa, detail::Aviso::alterado, {}, aviso);
            }
            return std::string(kSucesso);
        },
        [&](bool committed) noexcept { aviso.settle(committed); });
}

std::string TPedidosService::ExcluirPreferenciaItemMesa(std::int32_t pIdItemMesa,
                                                        std::int32_t pIdPreferenciaItem) {
    print_queue::Held aviso;
    return detail::run_write_then(
        kErro,
        [&](Transaction& tx) -> std::string {
            if (pIdItemMesa <= 0 || pIdPreferenciaItem <= 0) return std::string(kErro);
            const auto removidas = tx.exec(
                "delete from arqmesaspreferencias WHERE iditemmesa = :iditemmesa"
                "   and idpreferenciaitem = :idpreferenciaitem returning codmesa",
                Params()
                    .set("iditemmesa", pIdItemMesa)
                    .set("idpreferenciaitem", pIdPreferenciaItem));
            // The caller names no table, so it is taken from the first deleted row. Without a row,
            // or with a null codmesa, nothing is announced and no notice is made, yet the answer
            // is still success.
            if (!removidas.empty() && !removidas.is_null(0, 0)) {
                detail::anunciar_mesa(removidas.as_int(0, 0));
                avisar_cozinha(tx, removidas.as_int(0, 0), pIdItemMesa, detail::Aviso::alterado, {},
                               aviso);
            }
            return std::string(kSucesso);
        },
        [&](bool committed) noexcept { aviso.settle(committed); });
}

std::string TPedidosService::ExcluirPreferenciasMesa(std::int32_t pCodMesa,
                                                     std::int32_t pIdItemMesa) {
    print_queue::Held aviso;
    return detail::run_write_then(
        kErro,
        [&](Transaction& tx) -> std::string {
            if (pCodMesa <= 0) return std::string(kErro);
            const auto removidas = tx.exec(
                "delete from arqmesaspreferencias WHERE codmesa = :codmesa   and iditemmesa = "
                ":iditemmesa returning id",
                Params().set("codmesa", pCodMesa).set("iditemmesa", pIdItemMesa));
            // The whole set of an item's preferences goes in one delete, and the kitchen gets one
            // notice for it, however many rows there were.
            if (!removidas.empty()) {
                detail::anunciar_mesa(pCodMesa);
                avisar_cozinha(tx, pCodMesa, pIdItemMesa, detail::Aviso::alterado, {}, aviso);
            }
            return std::string(kSucesso);
        },
        [&](bool committed) noexcept { aviso.settle(committed); });
}

std::string TPedidosService::RetornarQtdAdicional(std::int32_t pCodMesa,
                                                  std::int32_t pIdAdicionalItem,
                                                  std::int32_t pIdItemMesa) {
    // Changes nothing, yet runs in the write course so that a failing statement answers
    // {"qtd":"0"}, where run_list would raise. A store that cannot be reached still raises.
    return detail::run_write(R"({"qtd":"0"})", [&](Transaction& tx) -> std::string {
        const auto rs = tx.exec(
            "select count(idadicionalitem) as qtd  from arqmesasadicionais where codmesa = :codmesa"
            "   and idadicionalitem = :idadicionalitem   and iditemmesa = :iditemmesa",
            Params()
                .set("codmesa", pCodMesa)
                .set("idadicionalitem", pIdAdicionalItem)
                .set("iditemmesa", pIdItemMesa));
        // A count without "group by" gives exactly one row, so row 0 exists even when nothing
        // matches.
        return detail::envelope("qtd", json::general(rs.as_double(0, "qtd")));
    });
}

}  // namespace dz::services
