// Raw bytes through the request path, in-process: Beast's parser with the
// server's limits, then the server's own socket-free steps (Exchange.hpp): the
// head (scheme check, admission), the body, the whole pipeline (routing over
// the API's own route table, path binding, sessions, Basic credentials,
// cookies, error rendering, compression) as make_pipeline wires it, the
// embedded files ahead of it (a small table of its own at /api-docs/), and the
// answer serialized as the server writes it. The actions bind every path value
// and body as the real ones do, but never reach the store. Up to four requests
// per input share one connection's bytes, as keep-alive does. Whatever the
// bytes, every entry they add to the server log is one line of its own.

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/uDazavudController.hpp"
#include "common/error.hpp"
#include "fuzz_check.hpp"
#include "model/body_binding.hpp"
#include "web/ActionContext.hpp"
#include "web/Exchange.hpp"
#include "web/Middlewares.hpp"
#include "web/Pipeline.hpp"
#include "web/ServerLog.hpp"
#include "web/Sessions.hpp"
#include "web/StaticFiles.hpp"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kUser = "varentis";
constexpr std::string_view kPassword = "fuzz-Secret-9";
constexpr std::size_t kHeaderLimit = 16 * 1024;

std::vector<std::string> placeholders(std::string_view path) {
    std::vector<std::string> names;
    for (auto open = path.find("($"); open != std::string_view::npos;
         open = path.find("($", open + 2)) {
        const auto close = path.find(')', open);
        if (close == std::string_view::npos) break;
        names.emplace_back(path.substr(open + 2, close - open - 2));
    }
    return names;
}

// The API's routes in their order, each action binding what the real one binds.
std::vector<dz::web::Controller> binding_controllers() {
    dz::web::Controller controller = dz::api::TControllerDazavud::controller();
    for (auto& row : controller.rows) {
        const auto names = placeholders(row.path);
        const std::string action = row.action;
        row.run = [names, action](dz::web::ActionContext& c) {
            std::string answer;
            for (const auto& name : names) {
                answer += c.text(name);
                try {
                    answer += std::to_string(c.integer(name));
                } catch (const dz::Error&) {
                }
                try {
                    answer += std::to_string(c.floating(name));
                } catch (const dz::Error&) {
                }
            }
            // Half of the GET actions bind their first value as an integer, unguarded,
            // so binding failures also reach the error rendering.
            if (!names.empty() && action.size() % 2 == 0)
                answer += std::to_string(c.integer(names.front()));
            if (action == "AddItem" || action == "EditarItem") {
                (void)dz::model::bind_body<dz::model::TMesasItens>(c.content_type(), c.body());
            } else if (action == "IncluirAdicional") {
                (void)dz::model::bind_body<dz::model::TAdicionais>(c.content_type(), c.body());
            } else if (action == "IncluirPreferencia") {
                (void)dz::model::bind_body<dz::model::TPreferencias>(c.content_type(), c.body());
            }
            c.render_text(std::move(answer));
        };
    }
    return {std::move(controller)};
}

// The gzip form is never inflated here, so any bytes stand in for it.
const dz::web::EmbeddedFile kFiles[] = {
    {"index.html", "<p>page</p>",
     "4f6b0b9e8a1d2c3b4a5968778695a4b3c2d1e0f9a8b7c6d5e4f30112233445566", "gzip-form"},
    {"openapi.yaml", "openapi: 3.1.0\n",
     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", ""},
};

struct Harness {
    Harness() {
        const auto dir = std::filesystem::temp_directory_path() / "dazavud-fuzz-http-log";
        std::filesystem::create_directories(dir);
        log_file = dir / "dazavud.log";
        std::error_code ec;
        log_read = std::filesystem::file_size(log_file, ec);  // earlier runs' entries
        if (ec) log_read = 0;
        setenv("DAZAVUD_LOG_DIR", dir.c_str(), 1);
        // Wrong credentials by the million: never locked out, never waiting,
        // so every input still reaches the credential check.
        setenv("DAZAVUD_LOGIN_LOCKOUT_FAILURES", "1000000", 1);
        pipeline = dz::web::make_pipeline(
            dz::web::EngineConfig{}, binding_controllers(),
            dz::web::Credentials{std::string(kUser), std::string(kPassword)}, sessions);
        dz::web::StaticFiles files;
        files.mount("/api-docs/", kFiles);
        pipeline->serve_files(std::move(files));
        pipeline->login_throttle().release_delays();
    }
    dz::web::SessionTable sessions{0, 64};
    std::unique_ptr<dz::web::Pipeline> pipeline;
    std::filesystem::path log_file;
    std::uintmax_t log_read = 0;  // bytes of the log checked so far
};

// "2027-01-01 20:00:00.000 [<thread>] ": how every entry the logger writes
// begins. The harness runs on one thread, so a line in the shape of an entry
// but with another thread's id is forged.
bool starts_an_entry(std::string_view line) {
    static const std::string thread = "[" + std::to_string(::syscall(SYS_gettid)) + "] ";
    constexpr std::string_view kShape = "0000-00-00 00:00:00.000 ";
    if (line.size() < kShape.size() + thread.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
    }
    return line.substr(kShape.size(), thread.size()) == thread;
}

// The entries written since the last look: each line starts an entry.
void check_new_log_lines(Harness& h) {
    dz::web::log::flush();
    std::error_code ec;
    const auto size = std::filesystem::file_size(h.log_file, ec);
    if (ec) return;
    if (size < h.log_read) h.log_read = 0;  // rotated
    std::ifstream in(h.log_file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(h.log_read));
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a last line without its line end is still being written
        FUZZ_CHECK(starts_an_entry(line));
        h.log_read += line.size() + 1;
    }
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

void check_response(const dz::web::Response& response, std::string_view input) {
    FUZZ_CHECK(response.status >= 100 && response.status <= 599);
    for (const auto& cookie : response.cookies) {
        FUZZ_CHECK(cookie.name == dz::web::kSessionCookie);
        FUZZ_CHECK(cookie.value.find_first_of(";, \r\n") == std::string::npos);
    }
    // The password is never echoed unless the request itself carried it in clear.
    if (input.find(kPassword) == std::string_view::npos) {
        FUZZ_CHECK(response.body.find(kPassword) == std::string::npos);
        FUZZ_CHECK(response.reason.find(kPassword) == std::string::npos);
        for (const auto& [name, value] : response.headers.fields()) {
            FUZZ_CHECK(value.find(kPassword) == std::string::npos);
        }
    }
    for (const auto& [name, value] : response.headers.fields()) FUZZ_CHECK(!has_line_break(name));
}

// The answer as the server writes it: one status line, no field value that
// breaks its line, a length that matches the body.
void check_wire(dz::web::Response response, bool keep_alive, bool head) {
    const std::size_t length = response.body.size();
    const int status = response.status;
    const auto message = dz::web::to_wire(std::move(response), keep_alive, head);
    const std::string& wire = message.head;
    FUZZ_CHECK(wire.ends_with("\r\n\r\n"));
    // Every line of the head ends in CRLF, and none holds a lone CR or LF.
    const std::string_view lines(wire.data(), wire.size() - 2);
    for (std::size_t at = 0; at < lines.size();) {
        const auto end = lines.find("\r\n", at);
        FUZZ_CHECK(end != std::string_view::npos);
        FUZZ_CHECK(!has_line_break(lines.substr(at, end - at)));
        at = end + 2;
    }
    // A client reads it back as the same answer.
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    beast::error_code ec;
    parser.put(boost::asio::buffer(wire), ec);
    FUZZ_CHECK(!ec && parser.is_header_done());
    const auto& read = parser.get();
    FUZZ_CHECK(read.result_int() == static_cast<unsigned>(status));
    FUZZ_CHECK(read.keep_alive() == keep_alive);
    FUZZ_CHECK(message.body.size() == (head ? 0 : length));
    // A 304 has no body and names no length.
    if (status == 304) {
        FUZZ_CHECK(length == 0 && read.count(http::field::content_length) == 0);
    } else {
        FUZZ_CHECK(read[http::field::content_length] == std::to_string(length));
    }
}

void check_answer(dz::web::Response response, std::string_view input, bool keep_alive, bool head) {
    check_response(response, input);
    check_wire(std::move(response), keep_alive, head);
}

// One request off the front of the bytes; false when no whole request is there.
bool one_request(Harness& h, std::string_view& rest, std::string_view input) {
    dz::web::WireParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(boost::none);
    parser.eager(false);
    beast::error_code ec;
    while (!parser.is_header_done()) {
        const auto n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(n);
        if (ec == http::error::need_more) parser.put_eof(ec);
        if (ec) {
            if (auto answer = dz::web::header_error_answer(ec, kHeaderLimit)) {
                check_answer(std::move(*answer), input, false, false);
            }
            return false;
        }
        if (n == 0) return false;
    }
    // The peer alternates between loopback and a remote address.
    const bool local = input.size() % 2 == 0;
    auto step = dz::web::on_head(*h.pipeline, parser, {local ? "127.0.0.1" : "192.0.2.7", local});
    if (step.answer) {
        check_answer(std::move(*step.answer), input, step.keep_alive_after_answer(), step.head);
        return false;
    }
    if (!parser.is_done()) {
        parser.eager(true);
        parser.body_limit(h.pipeline->max_request_size());
        while (!parser.is_done()) {
            const auto n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(n);
            if (ec == http::error::need_more) parser.put_eof(ec);
            if (ec == http::error::body_limit) {
                check_answer(h.pipeline->body_too_large(), input, false, step.head);
                return false;
            }
            if (ec || (n == 0 && !parser.is_done())) return false;
        }
        step.request.body = std::move(parser.get().body());
    }
    const dz::web::Pipeline& pipeline = *h.pipeline;
    const auto match = pipeline.route(step.request);
    check_answer(pipeline.run(step.request, match), input, step.keep_alive, step.head);
    return step.keep_alive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view rest = input;
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
        if (!one_request(harness, rest, input)) break;
    }
    check_new_log_lines(harness);
    return 0;
}
