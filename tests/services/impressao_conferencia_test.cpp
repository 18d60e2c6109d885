// The table check on real ports against a scratch store, with comma-decimal
// regional settings: the exact job bytes, its answers and its failure object.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "data/regional.hpp"
#include "print/machine_name.hpp"
#include "services/uPedidosService.hpp"
#include "support/escpos.hpp"
#include "support/pg_cluster.hpp"
#include "support/printer_capture.hpp"

namespace dz::test {
namespace {

using namespace std::chrono_literals;
using services::TPedidosService;
using namespace escpos;

constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";

// The whole check for table 7 opened on 05/03/2024 at 19:00:00, around its item lines.
std::string conferencia(const std::vector<std::string>& itens, const std::string& total) {
    // The title and date are fixed to the row that SetUp inserts for table 7, so this expected
    // text fits no other table.
    std::string s = kInit + centred(mode(0x08) + "CONFERENCIA DA MESA N\xA7. 7" + mode(0)) + "\n" +
                    kRule + "DATA ABERTURA: 05/03/2024 HORA: 19:00:00\n" + kRule +
                    "[HORA][------ITEM------][QTD.] [P.UNIT] [P.TOT.]\n" + kRule;
    for (const auto& l : itens) s += l + "\n";
    // The 40 blanks and eight dashes fill 48 columns. "Total", 34 dots, the colon and a blank take
    // 41, so the amount starts in column 42 and is not padded.
    return s + "\n" + std::string(40, ' ') + "--------\n" + "Total" + std::string(34, '.') + ": " +
           total + "\n\n" + cut() + "\n";
}

class ConferenciaTest : public ScratchStoreTest {
  protected:
    void SetUp() override {
        // The expected amounts and dates, such as 1.234,50 and 05/03/2024, depend on these
        // separators and formats.
        data::install_regional(data::Regional(",", ".", "%d/%m/%Y", "%H:%M:%S"));
        ScratchStoreTest::SetUp();
        sql("insert into arqmesas (codmesa, databe, horabe, nomcli, sitmesa) values"
            " (7, '2024-03-05', '19:00:00', 'CONSUMIDOR', 'O')");
    }

    // This machine's printer row.
    void impressora(int modelo, std::string_view porta) {
        // The old row goes first, so a test can call this repeatedly and leave one row, stored
        // under the name the service looks up for this machine.
        sql("delete from sistemaos; insert into sistemaos (xnommaq, modelo_imp_cupom_nao_fiscal,"
            " porta_imp_cupom_nao_fiscal) values (" +
            sql_literal(print::NomeMaquina()) + ", " + std::to_string(modelo) + ", " +
            sql_literal(porta) + ")");
    }
    // The line total is passed in and not worked out from quantity and price, so a test sets each
    // printed column by itself. A sitlan of "C" makes the item a cancelled one.
    void item(int idlan, std::string_view horite, std::string_view nompro, double qtd,
              double valbai, double valtot, std::string_view sitlan = "V") {
        sql("insert into arqmesasitens (idlan, codmesa, horite, nompro, qtdpro, valbai, valtot,"
            " sitlan) values (" +
            std::to_string(idlan) + ", 7, " + sql_literal(horite) + ", " + sql_literal(nompro) +
            ", " + std::to_string(qtd) + ", " + std::to_string(valbai) + ", " +
            std::to_string(valtot) + ", " + sql_literal(sitlan) + ")");
    }
    // Taken before and after a call, the two texts must be equal, which shows that printing a
    // check changed neither the table nor its items.
    std::string retrato() { return snapshot({"arqmesas", "arqmesasitens"}); }
};

// The one member of the failure object, after checking the answer is JSON of that shape.
std::string mensagem(const std::string& answer) {
    // The parse throws on malformed JSON, so an unescaped quote or control character in the answer
    // fails the test here.
    const auto v = boost::json::parse(answer);
    EXPECT_EQ(v.as_object().size(), 1u) << answer;
    return std::string(v.at("mensagem").as_string());
}

TEST_F(ConferenciaTest, TableWithoutItemsPrintsHeaderAndAZeroTotal) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    const std::string antes = retrato();

    EXPECT_EQ(TPedidosService::ImprimirConferenciaMesa(7), kSucesso);
    const auto job = capture.next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->ticket, conferencia({}, "0,00"));
    EXPECT_EQ(retrato(), antes);
}

TEST_F(ConferenciaTest, ItemLinesHaveFixedColumnsAndCancelledItemsStayOutOfTheTotal) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    // Inserted out of time order: the check lists them by time, then idlan.
    item(4, "19:08:00", "CERVEJA", 1, 10, 10, "C");
    item(3, "19:07:00", "ABCDEFGHIJKLMNOPQR", 1, 12345.67, 12345.67);  // exactly 18 characters
    item(1, "19:05:30", "PIZZA CALABRESA", 2, 45.5, 91);
    item(2, "19:06:00", "REFRIGERANTE LATA 350ML", 100, 5, 500);
    // It shares 19:06:00 with idlan 2, so idlan decides and this one is printed first. The
    // quantity of 0.5 also checks that fractions keep two decimals.
    item(0, "19:06:00", "PÃO DE QUEIJO", 0.5, 1234.5, 617.25);
    const std::string antes = retrato();

    EXPECT_EQ(TPedidosService::ImprimirConferenciaMesa(7), kSucesso);
    const auto job = capture.next_job();
    ASSERT_TRUE(job);
    // A line is the time in 5 columns, the name in 18, the quantity in 5 and two amounts in 8
    // each, with a blank after each. Short names are filled with dots, and "PÃO DE QUEIJO" gets 5
    // for its 13 characters, so the filling counts characters and not UTF-8 bytes. Values too wide
    // lose their last digits, while the total is added from the full values.
    EXPECT_EQ(job->ticket,
              conferencia(
                  {
                      "19:05 PIZZA CALABRESA...  2,00    45,50    91,00 ",
                      "19:06 P\xC7O DE QUEIJO.....  0,50 1.234,50   617,25 ",
                      "19:06 REFRIGERANTE LATA  100,0     5,00   500,00 ",  // 100,00 cut to 5
                      "19:07 ABCDEFGHIJKLMNOPQR  1,00 12.345,6 12.345,6 ",  // cut to 8
                      "19:08 CERVEJA...........  1,00    10,00    10,00 *ITEM CANCELADO*  ",
                  },
                  "13.553,92"));  // 91 + 617,25 + 500 + 12.345,67; the cancelled 10 left out
    EXPECT_EQ(retrato(), antes);  // nothing in the store changes
}

TEST_F(ConferenciaTest, NoTableRowAnswersErroAndPrintsNothing) {
    PrinterCapture capture;
    impressora(1, capture.port_text());
    // SetUp creates only table 7. A missing table gives the bare error, without the model and port
    // that a printer failure names.
    EXPECT_EQ(TPedidosService::ImprimirConferenciaMesa(8), kErro);
    EXPECT_EQ(capture.connections(), 0u);
}

TEST_F(ConferenciaTest, NoPrinterRowForThisMachineGivesTheDriverText) {
    sql("insert into sistemaos (xnommaq, modelo_imp_cupom_nao_fiscal, porta_imp_cupom_nao_fiscal)"
        " values ('outra-maquina', 1, 'TCP:127.0.0.1:9')");
    // With no row for this machine the model reads 0 and the port is empty, which leaves two
    // blanks after "Porta:".
    EXPECT_EQ(TPedidosService::ImprimirConferenciaMesa(7),
              R"({"mensagem":"ERRO - Modelo:0 Porta:  Porta não definida"})");
}

// Every failure: the message object with the model as stored, the port and the
// failure's text, valid JSON whatever they hold, within the device time-out.
TEST_F(ConferenciaTest, FailuresNameModelPortAndMessageAsValidJson) {
    PrinterCapture capture;
    PrinterCapture stalled(PrinterCapture::Mode::stall);
    const std::string refused = "TCP:127.0.0.1:" + std::to_string(PrinterCapture::closed_port());
    // The quotes, backslash and tab must be escaped in the JSON answer and come back unchanged
    // when it is parsed.
    const std::string odd_file = "/dz-n\xC3\xA3o existe/\"aspas\"\\barra\ttab/ticket.txt";
    struct Caso {
        int modelo;
        std::string porta;
        std::string texto;  // empty: any non-empty text of the system
        int itens = 0;
    };
    const std::vector<Caso> casos = {
        {1, "", "Porta não definida"},
        {1, "IMPRESSORA \"DO CAIXA\"", "Porta não definida"},
        {268, capture.port_text(), "Nenhum Modelo Externo atribuído"},  // 268 & 0xFF = 12
        {1, refused, "Connection refused"},
        {1, odd_file, "No such file or directory"},
        {1, "/dev/ttyDZ_NAO_EXISTE", "No such file or directory"},
        // A printer that stopped reading, given a check bigger than its buffers.
        {1, stalled.port_text(), "Connection timed out", 3000},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.porta);
        // These rows are not removed afterwards, so the case that adds them stands last; any case
        // after it would print the big check too.
        if (c.itens > 0)
            sql("insert into arqmesasitens (codmesa, horite, nompro, qtdpro, valbai, valtot, "
                "sitlan)"
                " select 7, '19:00', 'ITEM ' || g, 1, 1, 1, 'V' from generate_series(1, " +
                std::to_string(c.itens) + ") g");
        impressora(c.modelo, c.porta);
        // Taken after the extra items are inserted, so the comparison below covers only what the
        // service did.
        const std::string antes = retrato();
        const auto inicio = std::chrono::steady_clock::now();
        const std::string answer = TPedidosService::ImprimirConferenciaMesa(7);
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
        EXPECT_EQ(mensagem(answer), "ERRO - Modelo:" + std::to_string(c.modelo) +
                                        " Porta: " + c.porta + " " + c.texto);
        EXPECT_EQ(retrato(), antes);
    }
    // Model 268 was given this working port, so no connection means the model was refused before
    // the printer was opened.
    EXPECT_EQ(capture.connections(), 0u);
}

}  // namespace
}  // namespace dz::test
