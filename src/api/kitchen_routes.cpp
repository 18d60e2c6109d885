/*
 * Passes kitchen screen requests to services::kitchen_screen and sends back the JSON it returns.
 * Each handler wraps its service call in a lambda, which answer() runs inside its try block.
 */
#include "api/kitchen_routes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/incident.hpp"
#include "common/json_text.hpp"
#include "services/kitchen_screen.hpp"

namespace dz::api::cozinha {

namespace {

namespace screen = services::kitchen_screen;

// Already a complete JSON object, so it is sent without going through erro().
constexpr std::string_view kSemBancoLocal =
    R"({"erro":"A tela da cozinha está indisponível: o banco local do servidor não responde. )"
    R"(Tente de novo em instantes."})";

std::string erro(std::string_view text) {
    std::string out = R"({"erro":)";
    json::append_object_string(out, text);
    out += '}';
    return out;
}

// The one place these routes turn a refusal or an outage into their answer.
template <class Answer>
void answer(web::ActionContext& c, Answer&& make) {
    try {
        // make() finishes before render_json is entered, so a throw from it never follows a 200.
        // Exceptions of other types go on to the caller.
        c.render_json(200, make());
    } catch (const MvcError& e) {
        c.render_json(e.status(), erro(e.what()));
    } catch (const StoreError& e) {
        // The failure's details go only to the log; the device gets the fixed text.
        log_error(failure_line(e) + " (" + c.request().path + ")");
        c.render_json(503, std::string(kSemBancoLocal));
    }
}

}  // namespace

void Estacoes(web::ActionContext& c) {
    answer(c, [] { return screen::stations_json(); });
}

void Tela(web::ActionContext& c) {
    // Reading pEstacao inside the lambda puts its errors under the same catches.
    answer(c, [&] { return screen::screen_json(c.text("pEstacao")); });
}

void Pronto(web::ActionContext& c) {
    answer(c, [&] { return screen::bump(c.body(), true); });
}

void Voltar(web::ActionContext& c) {
    // Differs from Pronto only in this flag.
    answer(c, [&] { return screen::bump(c.body(), false); });
}

void Riscar(web::ActionContext& c) {
    answer(c, [&] { return screen::strike(c.body()); });
}

}  // namespace dz::api::cozinha
