// Raw bytes through the request path, in-process: Beast's parser with the
// server's limits, the HTTP layer's scheme check, admission on the header,
// the body, then the whole pipeline (routing over the API's own route table,
// path binding, sessions, Basic credentials, cookies, error rendering,
// compression). The actions bind every path value and body as the real ones
// do, but never reach the store. Up to four requests per input share one
// connection's bytes, as keep-alive does.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/uDazavudController.hpp"
#include "common/error.hpp"
#include "fuzz_check.hpp"
#include "model/body_binding.hpp"
#include "web/ActionContext.hpp"
#include "web/HttpServer.hpp"
#include "web/Middlewares.hpp"
#include "web/Pipeline.hpp"
#include "web/Sessions.hpp"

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

struct Harness {
    Harness() {
        const auto dir = std::filesystem::temp_directory_path() / "dazavud-fuzz-http-log";
        std::filesystem::create_directories(dir);
        setenv("DAZAVUD_LOG_DIR", dir.c_str(), 1);
        pipeline =
            std::make_unique<dz::web::Pipeline>(dz::web::EngineConfig{}, binding_controllers());
        pipeline->add(std::make_unique<dz::web::CompressionMiddleware>(1024));
        pipeline->add(std::make_unique<dz::web::BasicAuthMiddleware>(
            dz::web::Credentials{std::string(kUser), std::string(kPassword)},
            std::string(dz::web::kRealm), pipeline->server_name(), sessions));
    }
    dz::web::SessionTable sessions{0, 64};
    std::unique_ptr<dz::web::Pipeline> pipeline;
};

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

// One request off the front of the bytes; false when no whole request is there.
bool one_request(Harness& h, std::string_view& rest, std::string_view input) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(boost::none);
    parser.eager(false);
    beast::error_code ec;
    while (!parser.is_header_done()) {
        const auto n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(n);
        if (ec || n == 0) return false;
    }
    auto& message = parser.get();
    dz::web::Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::string_view target = request.target;
    request.path = dz::web::percent_decode(target.substr(0, target.find('?')));
    for (const auto& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.peer_address = (input.size() % 2 == 0) ? "127.0.0.1" : "192.0.2.7";
    request.peer_local = input.size() % 2 == 0;

    if (auto early = dz::web::check_authorization_scheme(request)) {
        check_response(*early, input);
        return false;
    }
    std::optional<std::uint64_t> declared;
    if (parser.content_length()) declared = *parser.content_length();
    auto admission = h.pipeline->admit(request, declared);
    if (admission.answer) {
        check_response(*admission.answer, input);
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
                check_response(h.pipeline->body_too_large(), input);
                return false;
            }
            if (ec || (n == 0 && !parser.is_done())) return false;
        }
        request.body = std::move(message.body());
    }
    const dz::web::Response response = h.pipeline->run(request);
    check_response(response, input);
    return message.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view rest = input;
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
        if (!one_request(harness, rest, input)) break;
    }
    return 0;
}
