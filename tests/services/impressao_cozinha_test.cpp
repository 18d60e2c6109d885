// Kitchen tickets on real ports against a scratch store: the exact job bytes,
// which items get marked, the answers, printer faults, and two requests (or a
// kitchen ticket and a new item) racing on one table.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "data/regional.hpp"
#include "model/uPedidosClass.hpp"
#include "print/preview.hpp"
#include "services/uPedidosService.hpp"
#include "support/escpos.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;
using services::TPedidosService;
using namespace escpos;
namespace fs = std::filesystem;

// Answers for a whole table: "0" when no item waits to be printed, "1" when the ticket was
// printed, "2" when the printer failed.
constexpr std::string_view kResult0 = R"({"result":"0"})";
constexpr std::string_view kResult1 = R"({"result":"1"})";
constexpr std::string_view kResult2 = R"({"result":"2"})";
constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
// For a single item the case of the letters carries meaning: "ERRO" is a printer failure, "erro"
// an item that the given table does not have.
constexpr std::string_view kErroMaiusculo = R"({"mensagem":"ERRO"})";
constexpr std::string_view kErroMinusculo = R"({"mensagem":"erro"})";

class CozinhaTest : public ScratchStoreTest {
  protected:
    void SetUp() override {
        // The point is installed as thousands separator, so a quantity printed as 1234 shows that
        // the kitchen ticket does not use it.
        data::install_regional(data::Regional(",", ".", "%d/%m/%Y", "%H:%M:%S"));
        ScratchStoreTest::SetUp();
    }

    // Deleting first keeps one row in sistema, so the last call decides the model and port of the
    // next request.
    void impressora(int modelo, std::string_view porta) {
        sql("delete from sistema; insert into sistema (xidmodeloimpcozinha, xportaimpcozinha) "
            "values (" +
            std::to_string(modelo) + ", " + sql_literal(porta) + ")");
    }
    // Tests may leave this out: items can be printed for a table that has no row in arqmesas.
    void mesa(int codmesa) {
        sql("insert into arqmesas (codmesa, databe, horabe, sitmesa, nomven) values (" +
            std::to_string(codmesa) + ", '2024-03-05', '19:00:00', 'O', 'ANA')");
    }
    // By default the item is live (sitlan 'V') and unprinted (impresso 'N'), the state in which a
    // table's ticket picks it up. The id also serves as idlan, so it must be unique across all
    // tables of a test.
    void item(int id, int codmesa, std::string_view nompro, double qtdpro = 1,
              std::string_view obs = "", std::string_view nomven = "ANA",
              std::string_view horite = "19:30:05", std::string_view impresso = "N") {
        sql("insert into arqmesasitens (id, idlan, codmesa, codgru, codpro, nompro, unipro, qtdpro,"
            " valbai, valtot, sitlan, nomven, obs, horite, impresso) values (" +
            std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(codmesa) +
            ", '0001', '000010', " + sql_literal(nompro) + ", 'UN', " + std::to_string(qtdpro) +
            ", 10, 10, 'V', " + sql_literal(nomven) + ", " + sql_literal(obs) + ", " +
            sql_literal(horite) + ", " + sql_literal(impresso) + ")");
    }
    std::string impresso(int id) {
        return value("select impresso from arqmesasitens where id = " + std::to_string(id));
    }
    // The impresso code of every item, in id order: "SSN".
    std::string marcas() {
        // string_agg skips nulls, so an item whose impresso is null adds no letter and the later
        // letters move up.
        return value(
            "select coalesce(string_agg(impresso, '' order by id), '') from arqmesasitens");
    }
};

// The item lines ("<qtd> - <name>") of a captured ESC/POS job, in order.
std::vector<std::string> linhas_de_item(const std::string& bytes) {
    // An item line is known only by its " - ", so test data must keep that sequence out of notes,
    // extras and waiter names, or those lines would be counted as items.
    std::vector<std::string> out;
    for (const auto& l : print::decode_job(bytes, print::Family::esc_pos).lines) {
        const std::string t = l.text();
        if (l.kind == print::LineKind::text && t.find(" - ") != std::string::npos) out.push_back(t);
    }
    return out;
}

// A loopback printer that reads one job to its end and runs `before_close`
// before closing, while the kitchen transaction waits between printing and
// marking.
class ImpressoraComGancho {
  public:
    explicit ImpressoraComGancho(std::function<void()> before_close)
        : before_close_(std::move(before_close)) {
        // The address keeps port 0, so the system picks a free port at bind, and getsockname reads
        // it back for port_text. Tests running side by side therefore do not collide.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        // Listening starts before the thread does, so a request that connects before accept is
        // reached waits in the queue instead of being refused.
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            // One connection is taken and no more, so an object serves a single job. The accept
            // fails when the destructor shuts the socket down before any request came, and the
            // thread then ends.
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            // The read gives 0 once the sender has finished sending, which is how the end of the
            // job is known.
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
                bytes_.append(buf, static_cast<std::size_t>(n));
            // This runs on the printer's thread with the whole job read and the connection still
            // open, so whatever it does falls inside the request that is printing.
            before_close_();
            ::close(c);
        });
    }
    ~ImpressoraComGancho() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The join comes after the shutdown, because a thread still blocked in accept would
        // otherwise never end and the test would hang.
        thread_.join();
    }
    [[nodiscard]] std::string port_text() const { return "TCP:127.0.0.1:" + std::to_string(port_); }
    // Valid once the request that printed has answered.
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

  private:
    std::function<void()> before_close_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string bytes_;
    std::thread thread_;
};

TEST_F(CozinhaTest, WholeTableTicketIsSentByteForByteAndItsItemsAreMarked) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    mesa(12);
    item(1, 12, "PIZZA CALABRESA", 2, "bem passada");
    item(2, 12, "AGUA", 1, "", "BIA", "19:31:00");
    // It belongs to table 13, as does the extra 'DE OUTRA MESA' stored under item id 1. Neither
    // may show up on table 12's ticket, so extras must be matched by table as well as by item.
    item(3, 13, "OUTRA MESA", 1);
    // Inserted out of order: the ticket lists them by name.
    sql("insert into arqmesasadicionais (codmesa, iditemmesa, nompro) values"
        " (12, 1, 'CHEDDAR'), (12, 1, 'BACON'), (13, 1, 'DE OUTRA MESA')");
    sql("insert into arqmesaspreferencias (codmesa, iditemmesa, descricao) values (12, 1, 'SEM "
        "CEBOLA')");

    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult1);

    // Two nested styles: 0x20 is set first, then 0x28, which is 0x20 plus 0x08. Closing them goes
    // back through 0x20 to 0x00, and the ticket must hold each of these steps.
    const std::string expanded_bold = mode(0x20) + mode(0x28);
    const std::string off = mode(0x20) + mode(0x00);
    // PIZZA comes before AGUA, so items are not sorted by name as the extras are. AGUA has no
    // extras, preferences or note, and its block goes straight from the item line to the waiter
    // line with no empty headings. The byte 0x87 is ç in code page 850.
    const std::string expected =
        kInit + centred(expanded_bold + "PEDIDO MESA 12" + off) + "\n" +                        //
        std::string(48, '=') + "\n" +                                                           //
        expanded_bold + "2 - PIZZA CALABRESA" + off + "\n" +                                    //
        mode(0x01) + "Adicional:" + mode(0) + "\n" +                                            //
        "  " + mode(0x20) + "BACON" + mode(0) + "\n" +                                          //
        "  " + mode(0x20) + "CHEDDAR" + mode(0) + "\n" +                                        //
        mode(0x01) + "Preferencia:" + mode(0) + "\n" +                                          //
        "  " + mode(0x20) + "SEM CEBOLA" + mode(0) + "\n" +                                     //
        mode(0x01) + "Obs.: " + mode(0) + mode(0x20) + "bem passada" + mode(0) + "\n" + "\n" +  //
        mode(0x01) + "Gar\x87om: ANA  19:30:05" + mode(0) + "\n" +                              //
        std::string(48, '=') + "\n" +                                                           //
        expanded_bold + "1 - AGUA" + off + "\n" +                                               //
        mode(0x01) + "Gar\x87om: BIA  19:31:00" + mode(0) + "\n" +                              //
        cut() + "\n";
    const auto job = capture.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->ticket, expected);
    EXPECT_EQ(marcas(), "SSN");  // the other table's item stays unprinted

    // Everything is printed now: nothing more to send.
    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult0);
    // A short wait is enough, since the request has already answered and a job would have been
    // sent before that.
    EXPECT_FALSE(capture.next_job(300ms));
}

TEST_F(CozinhaTest, QuantitiesAreRoundedHalfAwayFromZeroWithoutSeparators) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    // 2.5 becomes 3, where rounding half to even would give 2. The 0.4 becomes 0 and its line is
    // still printed.
    const std::vector<std::pair<double, std::string>> casos = {
        {2.5, "3"}, {0.4, "0"}, {1.5, "2"}, {1234, "1234"}, {7.49, "7"}};
    // The name holds the index and ids rise with it, so line i of the ticket belongs to case i.
    for (std::size_t i = 0; i < casos.size(); ++i)
        item(static_cast<int>(i + 1), 12, "P" + std::to_string(i), casos[i].first);

    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult1);
    const auto job = capture.next_job();
    ASSERT_TRUE(job);
    const auto linhas = linhas_de_item(job->ticket);
    ASSERT_EQ(linhas.size(), casos.size());
    for (std::size_t i = 0; i < casos.size(); ++i)
        EXPECT_EQ(linhas[i], casos[i].second + " - P" + std::to_string(i));
}

TEST_F(CozinhaTest, NothingToPrintAnswersWithoutTouchingThePrinter) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    item(1, 12, "JA IMPRESSO", 1, "", "ANA", "19:00:00", "S");
    item(2, 12, "NULO", 1);
    // The helper can only write text, so the null is set afterwards. Null is a third state beside
    // 'S' and 'N', and the table's ticket does not pick it.
    sql("update arqmesasitens set impresso = null where id = 2");

    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult0);  // printed or null: not picked
    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(99), kResult0);  // no items at all
    // Table 12 exists in the items but 77 does not. The lower-case answer tells this apart from a
    // failed printer.
    EXPECT_EQ(TPedidosService::ImprimirItemCozinha(12, 77), kErroMinusculo);
    EXPECT_EQ(TPedidosService::ImprimirItemCozinha(13, 1), kErroMinusculo);  // another table's id
    EXPECT_EQ(capture.connections(), 0u);
}

// A cancelled item the kitchen never saw is never cooked: it stays off the
// table's ticket and unprinted in the store, and a table whose only unprinted
// items are cancelled answers "0" and prints nothing.
TEST_F(CozinhaTest, CancelledItemsTheKitchenNeverSawStayOffTheTicket) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    item(1, 12, "PIZZA", 1);
    item(2, 12, "SUCO", 2);
    item(3, 13, "AGUA", 1);
    // The helper inserts live items, so they are cancelled here. Table 12 keeps one live item, and
    // table 13 has none left.
    sql("update arqmesasitens set sitlan = 'C' where id in (2, 3)");

    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult1);
    const auto job = capture.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(linhas_de_item(job->ticket), std::vector<std::string>{"1 - PIZZA"});
    EXPECT_EQ(marcas(), "SNN");
    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult0);
    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(13), kResult0);
    // The one connection is that of the first request; the two that answered "0" never reached the
    // printer.
    EXPECT_EQ(capture.connections(), 1u);
}

TEST_F(CozinhaTest, SingleItemTicketReprintsThatItemAndLeavesTheOthers) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    item(1, 12, "PIZZA", 1, "", "ANA", "19:00:00", "S");
    item(2, 12, "SUCO", 3);
    item(3, 12, "AGUA", 1);

    // Item 1 is already marked 'S' and is printed all the same: asking for a single item does not
    // look at the mark, unlike the whole table's ticket.
    EXPECT_EQ(TPedidosService::ImprimirItemCozinha(12, 1), kSucesso);
    auto job = capture.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(linhas_de_item(job->ticket), std::vector<std::string>{"1 - PIZZA"});
    // Items 2 and 3 wait on the same table and must keep their 'N', so marking goes by item and
    // not by table.
    EXPECT_EQ(marcas(), "SNN");

    EXPECT_EQ(TPedidosService::ImprimirItemCozinha(12, 2), kSucesso);
    job = capture.next_job();
    ASSERT_TRUE(job);
    // Header, double line, item line, waiter line, cut: one item, nothing else.
    const auto preview = print::decode_job(job->ticket, print::Family::esc_pos);
    std::vector<std::string> textos;
    for (const auto& l : preview.lines)
        if (l.kind == print::LineKind::text && l.text().find_first_not_of(' ') != std::string::npos)
            textos.push_back(l.text());
    // The double line and the cut are not text lines, so header, item and waiter remain. The size
    // is asserted first because the lines below index into the vector.
    ASSERT_EQ(textos.size(), 3u);
    EXPECT_NE(textos[0].find("PEDIDO MESA 12"), std::string::npos);
    EXPECT_EQ(textos[1], "3 - SUCO");
    // The decoded preview is UTF-8 again, so ç is written as such here and not as the byte 0x87 of
    // the raw job.
    EXPECT_EQ(textos[2], "Garçom: ANA  19:30:05");
    EXPECT_EQ(marcas(), "SSN");
}

TEST_F(CozinhaTest, AnItemAddedAfterTheReadStaysUnprinted) {
    // The new row arrives while the ticket is on its way to the printer, after
    // the items were read and before they are marked.
    ImpressoraComGancho printer([this] { item(9, 12, "CHEGOU DEPOIS", 1); });
    impressora(1, printer.port_text());
    item(1, 12, "PIZZA", 1);

    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult1);
    EXPECT_EQ(linhas_de_item(printer.bytes()), std::vector<std::string>{"1 - PIZZA"});
    EXPECT_EQ(impresso(1), "S");
    // Marking has to go by the items that were read. Marking every unprinted item of table 12
    // would also catch row 9, and the kitchen would never see it.
    EXPECT_EQ(impresso(9), "N");
}

TEST_F(CozinhaTest, TagShapedAndForeignTextPrintsAndIsMarked) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    // The name and the note both carry markup, quotes and characters of several bytes, since each
    // reaches the ticket through its own field.
    item(1, 12, "X <e>GRANDE</e> € 🍕 <corte>", 1, "<n>sem</n> \"gelo\" \\ ½");

    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult1);
    const auto job = capture.next_job();
    ASSERT_TRUE(job);
    // Unknown tags stay as text; characters outside code page 850 become "?".
    EXPECT_NE(job->ticket.find("<corte>"), std::string::npos);
    // The euro sign and the emoji take three and four bytes in UTF-8, yet each becomes a single
    // "?", with the blank between them kept.
    EXPECT_NE(job->ticket.find("? ?"), std::string::npos);
    EXPECT_NE(job->ticket.find('\xAB'), std::string::npos);  // ½ in code page 850
    EXPECT_EQ(impresso(1), "S");
}

TEST_F(CozinhaTest, ModelNumbersCountByTheirLowEightBits) {
    PrinterCapture capture;
    item(1, 12, "PIZZA", 1);
    item(2, 12, "SUCO", 1);

    // 257 is 256 + 1, so its low eight bits give 1, and the job must begin with the printer's
    // initialisation.
    impressora(257, capture.port_text());  // model 1: ESC/POS
    EXPECT_EQ(TPedidosService::ImprimirItemCozinha(12, 1), kSucesso);
    auto job = capture.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->ticket.rfind(kInit, 0), 0u);

    // 300 - 256 = 44. Item 1 was marked by the request above, so the whole-table ticket now holds
    // only SUCO.
    impressora(300, capture.port_text());  // 44: plain text, no control bytes
    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult1);
    job = capture.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->ticket.find('\x1b'), std::string::npos);
    EXPECT_NE(job->ticket.find("1 - SUCO"), std::string::npos);
    EXPECT_EQ(marcas(), "SS");
}

TEST_F(CozinhaTest, FilePortAppendsTheTicket) {
    // The scratch database's name is part of the file name, which keeps runs on different
    // databases out of each other's file.
    const fs::path file = fs::temp_directory_path() / ("dz-cozinha-" + db_ + ".txt");
    // The port appends, so a file left by an earlier run would put its old ticket in front of the
    // checks below.
    fs::remove(file);
    // A bare path is enough to name a file port. With model 0 the ticket is plain text, hence no
    // escape byte below.
    impressora(0, file.string());
    item(1, 12, "PIZZA", 2);

    EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult1);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("2 - PIZZA\n"), std::string::npos);
    EXPECT_EQ(bytes.find('\x1b'), std::string::npos);
    EXPECT_EQ(impresso(1), "S");
    fs::remove(file);
}

// Every printer fault: the failure answer, nothing marked, within the device time-out.
TEST_F(CozinhaTest, PrinterFaultsAnswerTheFailureAndMarkNothing) {
    PrinterCapture stalled(PrinterCapture::Mode::stall);
    // com_linha set to false leaves sistema empty for that case. so_grande limits a case to table
    // 14, whose ticket is the large one.
    struct Caso {
        std::string nome;
        int modelo;
        std::string porta;
        bool com_linha = true;
        bool so_grande = false;
    };
    // The external model is given the stalled printer's port on purpose: a small ticket there
    // would pass for printed, so a failure on table 12 must come from the model.
    const std::vector<Caso> casos = {
        {"no sistema row", 1, "", false},
        {"empty port", 1, ""},
        {"unknown port", 1, "IMPRESSORA-DA-COZINHA"},
        {"external model", 12, stalled.port_text()},
        {"refusing printer", 1, "TCP:127.0.0.1:" + std::to_string(PrinterCapture::closed_port())},
        // A printer that stopped reading is only noticed when the job does not fit
        // in its receive buffer; a small job there looks like one taken whole.
        {"stalled printer", 1, stalled.port_text(), true, true},
        {"missing serial device", 1, "/dev/ttyDZ_NAO_EXISTE"},
        {"unwritable file", 1, "FILE:/dz-nao-existe/cozinha.txt"},
    };
    item(1, 12, "PIZZA", 1);
    // Already printed, so a single-item request is tried on a marked item as well as on an
    // unmarked one, and the final count has a known starting point of 1.
    item(2, 12, "SUCO", 1, "", "ANA", "19:00:00", "S");
    // Small tickets and one larger than the socket buffers alike.
    sql("insert into arqmesasitens (id, codmesa, nompro, qtdpro, sitlan, nomven, obs, horite, "
        "impresso)"
        " select g, 14, repeat('x', 40), 1, 'V', 'ANA', repeat('y', 200), '19:00:00', 'N'"
        " from generate_series(10, 399) g");

    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        sql("delete from sistema");
        if (c.com_linha) impressora(c.modelo, c.porta);
        const auto inicio = std::chrono::steady_clock::now();
        // Table 14 has 390 items with 240 characters of name and note each, over 93,000 bytes
        // before any other text, which a printer that does not read cannot take in whole.
        EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(14), kResult2);
        if (!c.so_grande) {
            EXPECT_EQ(TPedidosService::ImprimirPedidoCozinha(12), kResult2);
            // Both items exist, so the answer is the upper-case one for the printer and not the
            // "erro" of an unknown item.
            EXPECT_EQ(TPedidosService::ImprimirItemCozinha(12, 1), kErroMaiusculo);
            EXPECT_EQ(TPedidosService::ImprimirItemCozinha(12, 2), kErroMaiusculo);
        }
        // Four requests, each bounded by the 3 s device time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, 20s);
        // The 1 is item 2, marked from the start. Any other count means that a failed request
        // marked something or cleared a mark.
        EXPECT_EQ(value("select count(*) from arqmesasitens where impresso = 'S'"), "1");
    }
}

// Two kitchen requests for one table at the same moment: every item reaches
// the kitchen exactly once across both jobs.
TEST_F(CozinhaTest, TwoRequestsForOneTablePrintEachItemOnce) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    constexpr int kItens = 12;
    for (int rodada = 0; rodada < 6; ++rodada) {
        SCOPED_TRACE(rodada);
        // Each round has a table of its own, and ids start at a hundred times its number, such as
        // 2000 to 2011 for table 20, so rounds share no items.
        const int codmesa = 20 + rodada;
        // With a table row (locked first) and without one (the items' own locks).
        if (rodada % 2 == 0) mesa(codmesa);
        for (int i = 0; i < kItens; ++i)
            item(codmesa * 100 + i, codmesa, "ITEM " + std::to_string(i), 1);

        std::atomic<int> prontos{0};
        std::string respostas[2];
        std::vector<std::thread> threads;
        for (auto& resposta : respostas)
            threads.emplace_back([&] {
                // Each thread counts itself in and spins until both are there, so the two requests
                // start as close together as possible.
                ++prontos;
                while (prontos < 2) std::this_thread::yield();
                resposta = TPedidosService::ImprimirPedidoCozinha(codmesa);
            });
        for (auto& t : threads) t.join();

        std::map<std::string, int> vezes;
        // There may be one job or two, so jobs are read until none comes for 500 ms. This also
        // empties the capture for the next round.
        while (auto job = capture.next_job(500ms))
            for (const auto& l : linhas_de_item(job->ticket)) ++vezes[l];
        // The names differ, so twelve distinct lines mean that no item was lost, and a count of 1
        // for each means that none was printed twice.
        ASSERT_EQ(vezes.size(), static_cast<std::size_t>(kItens));
        for (const auto& [linha, n] : vezes) EXPECT_EQ(n, 1) << linha;
        // Usually one request takes everything and the other finds nothing. Both may answer "1" if
        // they split the items; two "0" or any failure is wrong.
        EXPECT_TRUE((respostas[0] == kResult1 && respostas[1] == kResult0) ||
                    (respostas[0] == kResult0 && respostas[1] == kResult1) ||
                    (respostas[0] == kResult1 && respostas[1] == kResult1))
            << respostas[0] << " " << respostas[1];
        EXPECT_EQ(value("select count(*) from arqmesasitens where impresso <> 'S' and codmesa = " +
                        std::to_string(codmesa)),
                  "0");
    }
}

// A kitchen ticket racing a new item on the same table: no deadlock, and the new
// item is either on the ticket and marked, or off it and unprinted.
TEST_F(CozinhaTest, KitchenTicketRacingANewItemNeitherDeadlocksNorLosesIt) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    for (int rodada = 0; rodada < 8; ++rodada) {
        SCOPED_TRACE(rodada);
        const int codmesa = 40 + rodada;
        mesa(codmesa);
        // This item waits before the race starts, so the kitchen request has something to print
        // whichever thread wins and must answer "1".
        item(codmesa * 100, codmesa, "PRIMEIRO", 1);
        model::TMesasItens novo;
        // For table 40 this is 4001, next to 4000 for PRIMEIRO. The mark is looked up by this id
        // after the race.
        novo.id = codmesa * 100 + 1;
        novo.idlan = novo.id;
        novo.codmesa = codmesa;
        novo.codgru = "0001";
        novo.codpro = "000010";
        novo.nompro = "NOVO";
        novo.qtdpro = 1;
        novo.valbai = novo.valtot = 10;
        novo.nomven = "BIA";

        std::atomic<int> prontos{0};
        std::string impressao;
        std::string inclusao;
        std::thread a([&] {
            ++prontos;
            while (prontos < 2) std::this_thread::yield();
            impressao = TPedidosService::ImprimirPedidoCozinha(codmesa);
        });
        std::thread b([&] {
            ++prontos;
            while (prontos < 2) std::this_thread::yield();
            inclusao = TPedidosService::AddItem(novo);
        });
        a.join();
        b.join();

        // PostgreSQL breaks a deadlock by aborting one of the transactions, so one would show up
        // as a failed answer here.
        EXPECT_EQ(impressao, kResult1);
        EXPECT_EQ(inclusao, kSucesso);
        const auto job = capture.next_job();
        ASSERT_TRUE(job);
        const auto linhas = linhas_de_item(job->ticket);
        const bool no_ticket = std::find(linhas.begin(), linhas.end(), "1 - NOVO") != linhas.end();
        // On the ticket but unmarked, the item would be cooked twice; marked but not on the
        // ticket, it would never be cooked. Either order of the two requests is fine as long as
        // paper and mark agree.
        EXPECT_EQ(impresso(novo.id), no_ticket ? "S" : "N");
        EXPECT_EQ(impresso(codmesa * 100), "S");
    }
}

}  // namespace
}  // namespace dz::test
