// Pure functions of the web layer, one table per behaviour.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/inflate.hpp"
#include "support/param_name.hpp"
#include "web/ActionContext.hpp"
#include "web/Compression.hpp"
#include "web/Middlewares.hpp"
#include "web/Router.hpp"
#include "web/Sessions.hpp"

namespace dz::web {
namespace {

using dz::test::inflate_all;

// One row of the table below: a raw header value and the encoding it should yield. std::nullopt
// means that nothing in the header was usable, which differs from picking a default.
struct EncodingCase {
    const char* header;
    std::optional<Encoding> expected;
};

class AcceptEncodingWalk : public ::testing::TestWithParam<EncodingCase> {};

// The header is streamed into the message because rows that expect std::nullopt would otherwise
// fail without showing which input was at fault.
TEST_P(AcceptEncodingWalk, FirstBarePieceWins) {
    EXPECT_EQ(choose_encoding(GetParam().header), GetParam().expected) << GetParam().header;
}

// Pieces are tried from left to right after trimming and without regard to case, and a piece
// counts only if it is the bare name. That is why "gzip;q=1.0, deflate" gives Deflate: the first
// piece carries a parameter and is passed over. Weights are not ranked, so "gzip;q=0" simply finds
// nothing. Empty pieces, as in ",,gzip", do not end the walk.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptEncodingWalk,
    ::testing::Values(EncodingCase{"gzip", Encoding::Gzip},
                      EncodingCase{"deflate, gzip", Encoding::Deflate},
                      EncodingCase{"gzip, deflate", Encoding::Gzip},
                      EncodingCase{"gzip;q=1.0, deflate", Encoding::Deflate},
                      EncodingCase{"  GZIP ", Encoding::Gzip}, EncodingCase{"br", std::nullopt},
                      EncodingCase{"", std::nullopt},
                      EncodingCase{"identity, br , DEFLATE", Encoding::Deflate},
                      EncodingCase{"x-gzip", std::nullopt}, EncodingCase{",,gzip", Encoding::Gzip},
                      EncodingCase{"gzip;q=0", std::nullopt}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.header); });

TEST(Compression, GzipAndRawDeflateRoundTrip) {
    std::string text;
    // The alphabet runs in order but restarts every 7919 characters. Since 7919 = 304 * 26 + 15,
    // each restart cuts a run short: index 7918 gives 'o' and index 7919 gives 'a' again.
    for (int i = 0; i < 300000; ++i) text += static_cast<char>('a' + (i % 7919) % 26);
    const std::string gz = compress(text, Encoding::Gzip);
    // Fatal on purpose, since the next lines index the first two bytes.
    ASSERT_GE(gz.size(), 2U);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1F);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8B);
    // 31 and -15 follow zlib's window-bits convention: 15 + 16 expects a gzip wrapper, and a
    // negative value expects raw deflate with no header or checksum. Comparing with == inside
    // EXPECT_TRUE keeps a failure from printing both 300000-character strings.
    EXPECT_TRUE(inflate_all(gz, 31) == text);
    EXPECT_TRUE(inflate_all(compress(text, Encoding::Deflate), -15) == text);
    // An empty body must still come out as a gzip stream that inflates back to nothing.
    EXPECT_EQ(inflate_all(compress("", Encoding::Gzip), 31), "");
}

TEST(Compression, BodyLargerThanOneChunk) {
    // 3145745 bytes: three full blocks of 1048576 and a tail of 17, so the length is not a
    // multiple of the block size and a lost or repeated tail would show.
    const std::string text(3 * 1048576 + 17, 'z');
    EXPECT_TRUE(inflate_all(compress(text, Encoding::Deflate), -15) == text);
}

// Compressors are kept and reset between bodies: nothing of one body may
// leak into the next, on any thread.
TEST(Compression, KeptCompressorsStartEachBodyAfresh) {
    const std::string first(5000, 'q');
    std::string second;
    for (int i = 0; i < 40000; ++i) second += static_cast<char>('0' + i % 10);
    // The same body is compressed before and after a different one, and the results are compared
    // byte for byte. A round trip alone would miss leftover state that changes the output yet
    // still inflates correctly.
    const std::string once = compress(first, Encoding::Gzip);
    (void)compress(second, Encoding::Gzip);
    EXPECT_EQ(compress(first, Encoding::Gzip), once);

    // The workers only count mismatches; the one expectation on the total runs in the main thread
    // after they finish.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads run. wrong is captured
        // by reference and must outlive the threads, which the joins below ensure.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 150; ++i) {
                // Length and letter vary with both i and t, so bytes left from another body would
                // be noticed. For t = 1 and i = 2 the body is 1025 + 194 + 1 = 1220 times 'd'.
                // Lengths run from 1025 to 15481.
                const std::string body(static_cast<std::size_t>(1025 + 97 * i + t),
                                       static_cast<char>('a' + (i + t) % 26));
                // The parity of i + t makes each thread alternate between the two encodings, so
                // both kinds of compressor are reused in every thread.
                const Encoding encoding = (i + t) % 2 == 0 ? Encoding::Gzip : Encoding::Deflate;
                if (inflate_all(compress(body, encoding), encoding == Encoding::Gzip ? 31 : -15) !=
                    body)
                    ++wrong;
            }
        });
    }
    // Joining must come before the count is read, and also before the vector is destroyed, because
    // destroying a joinable std::thread terminates the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A header and the user name and password expected from it, in that order; std::nullopt means the
// header is refused as a whole.
struct AuthCase {
    const char* header;
    std::optional<std::pair<std::string, std::string>> expected;
};

class BasicHeader : public ::testing::TestWithParam<AuthCase> {};

// The decoded text must hold exactly one colon. With two it is refused rather than split at the
// first, so a password containing a colon cannot be sent this way. A lone ":" is accepted as two
// empty strings. The scheme name ignores case, and extra spaces around the encoded part are
// dropped.
TEST_P(BasicHeader, SplitsIntoExactlyTwoPieces) {
    EXPECT_EQ(parse_basic_authorization(GetParam().header), GetParam().expected)
        << GetParam().header;
}

// dmFyZW50aXM6czNjcjN0 = "varentis:s3cr3t"
INSTANTIATE_TEST_SUITE_P(
    Table, BasicHeader,
    ::testing::Values(AuthCase{"Basic dmFyZW50aXM6czNjcjN0", std::make_pair("varentis", "s3cr3t")},
                      AuthCase{"basic dmFyZW50aXM6czNjcjN0", std::make_pair("varentis", "s3cr3t")},
                      AuthCase{"BASIC   dmFyZW50aXM6czNjcjN0  ",
                               std::make_pair("varentis", "s3cr3t")},
                      AuthCase{"Basic dmFyZW50aXM=", std::nullopt},      // no ":"
                      AuthCase{"Basic dmFyZW50aXM6YTpi", std::nullopt},  // "varentis:a:b"
                      AuthCase{"Basic !!notbase64!!", std::nullopt},
                      AuthCase{"Basic Og==", std::make_pair("", "")},  // ":"
                      AuthCase{"Bearer dmFyZW50aXM6czNjcjN0", std::nullopt},
                      AuthCase{"Basicdm", std::nullopt}, AuthCase{"", std::nullopt}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.header); });

TEST(Credentials, ExactAndNeverWithoutPassword) {
    Credentials with{"varentis", std::string("s3cr3t")};
    EXPECT_TRUE(with.valid("varentis", "s3cr3t"));
    // Case, a trailing space and a missing last character each cause refusal, so nothing is
    // trimmed and a matching prefix is not enough.
    EXPECT_FALSE(with.valid("Varentis", "s3cr3t"));
    EXPECT_FALSE(with.valid("varentis", "s3cr3t "));
    EXPECT_FALSE(with.valid("varentis", "s3cr3"));
    // An unset password is not an empty one: with std::nullopt even the empty string is refused.
    Credentials without{"varentis", std::nullopt};
    EXPECT_FALSE(without.valid("varentis", ""));
}

// Shared by the integer and float tables. When ok is false, value is ignored and the text must be
// refused.
struct NumberCase {
    const char* text;
    bool ok;
    double value;
};

class IntegerBinding : public ::testing::TestWithParam<NumberCase> {};
TEST_P(IntegerBinding, DecimalWithSignWithin32Bits) {
    const auto& c = GetParam();
    if (c.ok) {
        // The cast loses nothing, as a double represents each 32-bit integer exactly.
        EXPECT_EQ(parse_int32(c.text), static_cast<std::int32_t>(c.value)) << c.text;
    } else {
        // A try block instead of EXPECT_THROW, because the kind and the exact message are checked
        // too. ADD_FAILURE reports the case where nothing was thrown.
        try {
            (void)parse_int32(c.text);
            ADD_FAILURE() << c.text << " converted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "EConvertError");
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(c.text) + "' is not a valid integer value");
        }
    }
}
// Both ends of the 32-bit range are accepted and 2147483648, one past the top, is refused rather
// than wrapped. The twenty-digit row would overflow 64 bits as well. The whole text must be a
// number: a leading space, a lone sign or a fraction is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerBinding,
    ::testing::Values(NumberCase{"12", true, 12}, NumberCase{"-7", true, -7},
                      NumberCase{"+7", true, 7}, NumberCase{"2147483647", true, 2147483647.0},
                      NumberCase{"-2147483648", true, -2147483648.0},
                      NumberCase{"2147483648", false, 0}, NumberCase{"", false, 0},
                      NumberCase{"abc", false, 0}, NumberCase{"1.0", false, 0},
                      NumberCase{" 1", false, 0}, NumberCase{"-", false, 0},
                      NumberCase{"99999999999999999999", false, 0}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.text); });

class FloatBinding : public ::testing::TestWithParam<NumberCase> {};
TEST_P(FloatBinding, DotIsTheOnlyDecimalSeparator) {
    const auto& c = GetParam();
    if (c.ok) {
        EXPECT_DOUBLE_EQ(parse_float(c.text), c.value) << c.text;
    } else {
        EXPECT_THROW((void)parse_float(c.text), ConvertError) << c.text;
    }
}
// Several refused rows are texts that strtod would take: "inf", "nan" and "0x10". "1e999" must
// fail instead of becoming infinity, and "1e" must not be read as 1. Digits may be missing on one
// side of the dot, as in ".5" and "5.".
INSTANTIATE_TEST_SUITE_P(
    Table, FloatBinding,
    ::testing::Values(NumberCase{"12.5", true, 12.5}, NumberCase{"-0.25", true, -0.25},
                      NumberCase{"+3", true, 3}, NumberCase{"1e3", true, 1000},
                      NumberCase{"2.5E-1", true, 0.25}, NumberCase{".5", true, 0.5},
                      NumberCase{"5.", true, 5}, NumberCase{"12,5", false, 0},
                      NumberCase{"", false, 0}, NumberCase{"inf", false, 0},
                      NumberCase{"nan", false, 0}, NumberCase{"0x10", false, 0},
                      NumberCase{"1e", false, 0}, NumberCase{"1e999", false, 0}),
    [](const auto& row) { return dz::test::row_name(row.index, row.param.text); });

// Route matching on a table shaped like the API's.
Router sample_router() {
    // The handlers do nothing, since the tests look only at which route was chosen and with what
    // values.
    const Action none = [](ActionContext&) {};
    return Router({Controller{
        "T",
        "/api",
        {{"Index", Method::Get, "", none},
         {"GetUsuario", Method::Get, "/usuario/($pCodUsu)", none},
         {"AddItem", Method::Post, "/pedido/additem", none},
         {"Excluir", Method::Get, "/pedido/excluir/($pA)/($pB)", none},
         {"Situacao", Method::Get, "/pedido/situacaomesa/($pMesa)", none},
         {"GetPedidos", Method::Get, "/pedido/pedidos", none},
         {"AbrirMesa", Method::Get, "/pedido/abrirmesa/($pMesa)/($pCodUsu)/($pNomUsu)", none},
         {"GetVendedor", Method::Get, "/usuario/vendedor/($pCodVen)", none}}}});
}

struct RouteCase {
    const char* method;
    const char* path;    // as decoded by the HTTP layer
    // Compared with the action name of the matched route.
    const char* action;  // "" for no match
    PathParams params;
};

class RouteMatching : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteMatching, FirstMatchWithDecodedValues) {
    // Static, so the router is built on first use and then shared by the rows run in the same
    // process.
    static const Router router = sample_router();
    const auto& c = GetParam();
    const RouteMatch match = router.match(c.method, c.path);
    if (std::string(c.action).empty()) {
        // The message dereferences match.route, which is fine because gtest evaluates it only on
        // failure, that is, when the pointer is not null.
        EXPECT_EQ(match.route, nullptr)
            << c.method << " " << c.path << " matched " << match.route->action;
        return;
    }
    // Must be fatal, as the next line dereferences the pointer.
    ASSERT_NE(match.route, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(match.route->action, c.action) << c.path;
    EXPECT_EQ(match.params, c.params) << c.path;
}

// Fixed text ignores case, and outer spaces are trimmed. A placeholder may be empty, so
// "/api/pedido/situacaomesa/" matches, but it cannot span a slash: "/api/usuario/vendedor/3"
// passes GetUsuario by and reaches GetVendedor. Values are percent-decoded, giving "A" for "%41".
// HEAD is not treated as GET.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteMatching,
    ::testing::Values(
        RouteCase{"GET", "/api", "Index", {}}, RouteCase{"GET", "/api/", "", {}},
        RouteCase{"GET", " /api ", "Index", {}},
        RouteCase{"GET", "/API/PEDIDO/PEDIDOS", "GetPedidos", {}},
        RouteCase{"POST", "/api/pedido/pedidos", "", {}},
        RouteCase{"HEAD", "/api/pedido/pedidos", "", {}},
        RouteCase{"GET", "/api/pedido/additem", "", {}},
        RouteCase{"POST", "/api/pedido/additem", "AddItem", {}},
        RouteCase{"GET", "/api/pedido/situacaomesa/", "Situacao", {{"pMesa", ""}}},
        RouteCase{"GET", "/api/pedido/excluir/5/12,5", "Excluir", {{"pA", "5"}, {"pB", "12,5"}}},
        RouteCase{"GET",
                  "/api/pedido/abrirmesa/12/7/Jo\xC3\xA3o",
                  "AbrirMesa",
                  {{"pMesa", "12"}, {"pCodUsu", "7"}, {"pNomUsu", "Jo\xC3\xA3o"}}},
        RouteCase{"GET",
                  "/api/pedido/abrirmesa///",
                  "AbrirMesa",
                  {{"pMesa", ""}, {"pCodUsu", ""}, {"pNomUsu", ""}}},
        RouteCase{"GET",
                  "/api/pedido/abrirmesa/1/2/Ana Maria",
                  "AbrirMesa",
                  {{"pMesa", "1"}, {"pCodUsu", "2"}, {"pNomUsu", "Ana Maria"}}},
        RouteCase{"GET",
                  "/api/pedido/abrirmesa/1/2/a+b{c}",
                  "AbrirMesa",
                  {{"pMesa", "1"}, {"pCodUsu", "2"}, {"pNomUsu", "a+b{c}"}}},
        RouteCase{"GET", "/api/usuario/vendedor", "GetUsuario", {{"pCodUsu", "vendedor"}}},
        RouteCase{"GET", "/api/usuario/vendedor/3", "GetVendedor", {{"pCodVen", "3"}}},
        RouteCase{"GET", "/api/usuario/a~b", "", {}}, RouteCase{"GET", "/api/usuario/a?b", "", {}},
        RouteCase{"GET", "/api/usuario/a/b", "", {}},
        RouteCase{"GET", "/api/usuario/%41", "GetUsuario", {{"pCodUsu", "A"}}},
        RouteCase{"GET", "/apix", "", {}}, RouteCase{"GET", "", "", {}}),
    [](const auto& row) {
        return dz::test::row_name(row.index, std::string(row.param.method) + " " + row.param.path);
    });

TEST(RouteCompile, RejectsRepeatedAndMalformedPlaceholders) {
    const Action none = [](ActionContext&) {};
    // Bad patterns must fail when the router is built, not at the first request. The three cases
    // are a name used twice, a missing closing parenthesis and a character not allowed in a name.
    EXPECT_THROW(Router({Controller{"T", "/api", {{"A", Method::Get, "/x/($p)/($p)", none}}}}),
                 Error);
    EXPECT_THROW(Router({Controller{"T", "/api", {{"A", Method::Get, "/x/($p", none}}}}), Error);
    EXPECT_THROW(Router({Controller{"T", "/api", {{"A", Method::Get, "/x/($p-q)", none}}}}), Error);
}

TEST(RoutePath, ReEncodesUnsafeCharacters) {
    // A missing leading slash is added.
    EXPECT_EQ(encode_route_path("api/a b"), "/api/a%20b");
    // A valid escape is left alone, so encoding does not turn it into "%2541". In the next case
    // "zz" is not hexadecimal, so the percent sign itself is escaped.
    EXPECT_EQ(encode_route_path("/a%41"), "/a%41");
    EXPECT_EQ(encode_route_path("/a%zz"), "/a%25zz");
    EXPECT_EQ(encode_route_path("/\xC3\xA3"), "/%C3%A3");
    EXPECT_EQ(encode_route_path("/*<>#{}|\\^[]+\"`"),
              "/%2A%3C%3E%23%7B%7D%7C%5C%5E%5B%5D%2B%22%60");
    EXPECT_EQ(encode_route_path("/~?'"), "/~?'");
}

TEST(Sessions, SipHashMatchesItsReferenceVector) {
    // The SipHash paper's example: key 00..0f, message 00..0e.
    std::array<std::uint8_t, 15> message{};
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    // The key is passed as two 64-bit words with the lowest byte first, so bytes 00..07 become
    // 0x0706050403020100. The 15 message bytes make one full 8-byte block and a 7-byte rest, which
    // covers both the block loop and the tail.
    EXPECT_EQ(
        siphash24({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, message.data(), message.size()),
        0xa129ca6149be45e5ULL);
}

TEST(Sessions, OnlyIdsThisTableStartedAreResumed) {
    SessionTable table;
    SessionTable other;
    const std::string a = table.start();
    const std::string b = table.start();
    EXPECT_NE(a, b);
    // Two letters plus 32 uppercase hexadecimal digits. Fatal because the forged id below is made
    // by index.
    ASSERT_EQ(a.size(), 34U);
    EXPECT_EQ(a.substr(0, 2), "DT");
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", 2), std::string::npos);
    EXPECT_TRUE(table.resume(a));
    // Resuming does not use the id up.
    EXPECT_TRUE(table.resume(a));
    std::string forged = b;
    // Changes one digit to another valid one, so the id keeps its format and can be refused only
    // on its value.
    forged[10] = forged[10] == '0' ? '1' : '0';
    for (const std::string& id : {forged, other.start(), std::string("DT") + std::string(32, '0'),
                                  b.substr(0, 33), b + "0", to_lower(b), std::string()}) {
        EXPECT_FALSE(table.resume(id)) << id;
    }
    EXPECT_TRUE(table.resume(b));
    // Refused ids leave no entry behind, and resuming an id twice does not count it twice.
    EXPECT_EQ(table.size(), 2U);
}

TEST(Sessions, LapseAfterMoreThanSixtyWholeMinutesWithoutUse) {
    SessionTable table;
    // Times are passed in explicitly, so hours can go by without sleeping.
    const auto t0 = SessionTable::Clock::now();
    const std::string used = table.start(t0);
    const std::string idle = table.start(t0);
    const std::string late = table.start(t0);
    // 60:59 is 60 whole minutes, which is not more than sixty, so the session still lives.
    EXPECT_TRUE(table.resume(used, t0 + std::chrono::minutes(60) + std::chrono::seconds(59)));
    EXPECT_TRUE(table.resume(idle, t0 + std::chrono::minutes(60) + std::chrono::seconds(59)));
    // Measured from the last use, which the lookups above moved; until the
    // first use again, from the start.
    EXPECT_TRUE(table.resume(used, t0 + std::chrono::minutes(121)));
    // The last use was at 60:59, so 61:01 has passed, or 61 whole minutes. For the session above
    // it was only 60:01 at minute 121.
    EXPECT_FALSE(table.resume(idle, t0 + std::chrono::minutes(122)));
    // A refused lookup must not count as a use and revive the session.
    EXPECT_FALSE(table.resume(idle, t0 + std::chrono::minutes(123)));
    EXPECT_FALSE(table.resume(late, t0 + std::chrono::minutes(61)));
    // Only the session last used at minute 121 remains. At minute 183 it has been idle for 62
    // minutes and goes too.
    EXPECT_EQ(table.size(t0 + std::chrono::minutes(122)), 1U);
    EXPECT_EQ(table.size(t0 + std::chrono::minutes(183)), 0U);
}

TEST(Sessions, ClientsWithoutTheCookieLeaveOthersSessionsAlone) {
    SessionTable table(0, 32);
    const std::string a = table.start();
    const std::string b = table.start();
    ASSERT_TRUE(table.resume(a));
    ASSERT_TRUE(table.resume(b));
    // Far more starts than the limit of 32, none of them resumed. They must neither push out the
    // two sessions in use nor appear in size(), so an id counts only once it has come back.
    for (int i = 0; i < 100000; ++i) (void)table.start();
    EXPECT_TRUE(table.resume(a));
    EXPECT_TRUE(table.resume(b));
    EXPECT_EQ(table.size(), 2U);
}

TEST(Sessions, ReturningClientsAreCappedAndRemovedIdsStayRefused) {
    SessionTable table(0, 32);
    // Each new id is resumed at once and must be admitted even when the table is full, so older
    // sessions have to give way.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(table.resume(table.start()));
    EXPECT_LE(table.size(), 32U);

    const std::string kept = table.start();
    // Never resumed before its removal, so it was not yet counted; removing it must still make the
    // later resume fail, although the table issued the id.
    const std::string never_back = table.start();
    ASSERT_TRUE(table.resume(kept));
    table.remove(kept);
    table.remove(never_back);
    table.remove("DT0123");  // none of ours: nothing to do
    EXPECT_FALSE(table.resume(kept));
    EXPECT_FALSE(table.resume(never_back));
}

}  // namespace
}  // namespace dz::web
