#include "api/waiter_routes.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/json_text.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/waiter_signin.hpp"
#include "web/ActionContext.hpp"
#include "web/LoginThrottle.hpp"
#include "web/Middlewares.hpp"
#include "web/ServerLog.hpp"

namespace dz::api::garcom {

namespace {

namespace signin = services::waiter_signin;
using web::ActionContext;

// One answer for every refusal, so it tells nobody which part was wrong.
constexpr std::string_view kRecusado = R"({"erro":"Usuário ou senha inválidos."})";
constexpr std::string_view kMuitasTentativas =
    R"({"erro":"Muitas tentativas erradas. Tente de novo mais tarde."})";
constexpr std::string_view kCorpoInvalido =
    R"({"erro":"Envie {\"codusu\": número, \"senha\": texto} como application/json."})";
constexpr std::string_view kSemBancoLocal =
    R"({"erro":"A entrada de garçons está indisponível: o banco local do servidor não responde. )"
    R"(Tente de novo em instantes."})";
constexpr std::string_view kSessaoInvalida =
    R"({"erro":"Sessão de garçom inválida ou expirada: entre de novo."})";
constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";

struct Entrada {
    std::int32_t codusu;
    std::string senha;
};

std::optional<Entrada> read_entrada(const ActionContext& c) {
    if (!web::is_json_media_type(c.content_type())) return std::nullopt;
    boost::system::error_code ec;
    const boost::json::value body = boost::json::parse(c.body(), ec);
    if (ec || !body.is_object()) return std::nullopt;
    const auto& object = body.get_object();
    const auto* codusu = object.if_contains("codusu");
    const auto* senha = object.if_contains("senha");
    if (codusu == nullptr || senha == nullptr || !senha->is_string()) return std::nullopt;
    std::int64_t code = 0;
    if (codusu->is_int64()) {
        code = codusu->get_int64();
    } else if (codusu->is_uint64() &&
               codusu->get_uint64() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
        code = static_cast<std::int64_t>(codusu->get_uint64());
    } else {
        return std::nullopt;
    }
    if (code < std::numeric_limits<std::int32_t>::min() ||
        code > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return Entrada{static_cast<std::int32_t>(code), std::string(senha->get_string())};
}

// The token of a request: nothing without the header; an empty text when it
// holds no single token (given twice), which no check accepts.
std::optional<std::string_view> token_of(const web::Request& request) {
    std::optional<std::string_view> token;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!iequals(name, kTokenHeader)) continue;
        token = token ? std::string_view() : trim(value);
    }
    return token;
}

std::string who(const ActionContext& c, std::int32_t codusu) {
    std::string text = "user ";
    text.append(std::to_string(codusu)).append(" [").append(c.request().peer_address).append("]");
    return text;
}

}  // namespace

Verified verify_throttled(ActionContext& c, std::int32_t codusu, std::string_view senha) {
    web::LoginThrottle* throttle = c.login_throttle();
    if (throttle == nullptr) return {signin::verify(codusu, senha), {}};
    // Addresses and codes in a space of their own: the device's right Basic
    // credential on the same request must not wipe out its wrong passwords.
    std::string address = "garcom ";
    address += c.request().client_address();
    std::string name = "garcom ";
    name += std::to_string(codusu);
    auto attempt = throttle->admit(address, name);
    if (attempt.refused()) return {std::nullopt, attempt.retry_after()};
    auto waiter = signin::verify(codusu, senha);
    if (waiter) {
        attempt.succeeded();
    } else if (attempt.failed()) {
        std::string line = "Login locked out [";
        line.append(c.request().client_address()).append("] for ");
        line.append(std::to_string(throttle->limits().lockout.count()))
            .append(" s after failed logins, the last for waiter ")
            .append(std::to_string(codusu));
        web::log::warn(line);
    }
    return {std::move(waiter), {}};
}

namespace {

std::string issued_json(const signin::Issued& issued) {
    json::ObjectWriter w;
    w.begin_object()
        .key("token")
        .string(issued.token)
        .key("codusu")
        .integer(issued.waiter.codusu)
        .key("nomusu")
        .string(issued.waiter.nomusu)
        .key("codven")
        .string(issued.waiter.codven)
        .key("nomven")
        .string(issued.waiter.nomven)
        .key("expira")
        .integer(issued.lifetime.count())
        .end_object();
    return w.take();
}

}  // namespace

services::Approval approval_of(ActionContext& c) {
    if (!services::manager_approval_required()) return {};
    if (const SignedInWaiter* w = c.waiter(); w != nullptr && w->manager)
        return services::Approval::by(w->codusu);
    const std::string_view header = c.request().headers.get(kManagerHeader);
    if (header.empty()) return services::Approval::by(0);
    const auto pair = web::parse_basic_authorization(header);
    if (!pair) return services::Approval::by(0);
    std::int32_t codusu = 0;
    try {
        codusu = parse_int32(pair->first);
    } catch (const std::exception&) {
        return services::Approval::by(0);
    }
    const auto [manager, retry_after] = verify_throttled(c, codusu, pair->second);
    if (!manager || !manager->manager) {
        web::log::warn("Manager approval refused for " + who(c, codusu));
        return services::Approval::by(0);
    }
    return services::Approval::by(manager->codusu);
}

void name_refusal(ActionContext& c, const services::Approval& approval) {
    if (approval.refused()) c.set_header(web::kRefusalHeader, std::string(kManagerRequired));
}

void Entrar(ActionContext& c) {
    // Without a place to keep tokens no password is even checked.
    if (!signin::available()) {
        c.render_json(503, std::string(kSemBancoLocal));
        return;
    }
    const auto entrada = read_entrada(c);
    if (!entrada) {
        c.render_json(400, std::string(kCorpoInvalido));
        return;
    }
    const auto [waiter, retry_after] = verify_throttled(c, entrada->codusu, entrada->senha);
    if (retry_after.count() > 0) {
        c.set_header("Retry-After", std::to_string(retry_after.count()));
        c.render_json(429, std::string(kMuitasTentativas));
        return;
    }
    if (!waiter) {
        web::log::warn("Waiter sign-in refused for " + who(c, entrada->codusu));
        c.render_json(403, std::string(kRecusado));
        return;
    }
    try {
        const auto issued = signin::sign_in(*waiter);
        web::log::info("Waiter signed in: " + who(c, waiter->codusu));
        c.render_json(200, issued_json(issued));
    } catch (const signin::Unavailable&) {
        c.render_json(503, std::string(kSemBancoLocal));
    }
}

void Renovar(ActionContext& c) {
    if (!signin::available()) {
        c.render_json(503, std::string(kSemBancoLocal));
        return;
    }
    try {
        const auto token = token_of(c.request());
        const auto issued = token ? signin::renew(*token) : std::nullopt;
        if (!issued) {
            c.render_json(403, std::string(kSessaoInvalida));
            return;
        }
        c.render_json(200, issued_json(*issued));
    } catch (const signin::Unavailable&) {
        c.render_json(503, std::string(kSemBancoLocal));
    }
}

void Sair(ActionContext& c) {
    if (!signin::available()) {
        c.render_json(503, std::string(kSemBancoLocal));
        return;
    }
    try {
        if (const auto token = token_of(c.request())) signin::sign_out(*token);
        c.render_json(200, std::string(kSucesso));
    } catch (const signin::Unavailable&) {
        c.render_json(503, std::string(kSemBancoLocal));
    }
}

web::Action behind_token(std::string_view failure, web::Action action) {
    return [failure = std::string(failure), action = std::move(action)](ActionContext& c) {
        const auto token = token_of(c.request());
        if (!token && !signin::required()) {
            action(c);
            return;
        }
        std::optional<SignedInWaiter> waiter;
        try {
            if (token) waiter = signin::check(*token);
        } catch (const signin::Unavailable&) {
            // Nobody can tell whether the token is valid now. Where a write
            // may name its own waiter, it does, as without a token; where
            // sign-in is required, it is refused like a token of nobody's.
            if (!signin::required()) {
                web::log::warn("Waiter token not checked (the local database does not answer) [" +
                               c.request().peer_address + "] on " + c.request().method + ":" +
                               c.request().path + ": the write names its own waiter");
                action(c);
                return;
            }
        }
        if (!waiter) {
            const std::string_view reason = token ? kTokenRefused : kTokenRequired;
            web::log::warn("Write refused (" + std::string(reason) + ") [" +
                           c.request().peer_address + "] on " + c.request().method + ":" +
                           c.request().path);
            c.render_refusal(reason, failure);
            return;
        }
        c.set_waiter(&*waiter);  // lives until the action returns, as the context does
        action(c);
    };
}

model::TUsuarios as_sent(model::TUsuarios usuario) {
    if (signin::required()) {
        usuario.senusu.clear();
        usuario.senusumd5.clear();
    }
    return usuario;
}

std::vector<model::TUsuarios> as_sent(std::vector<model::TUsuarios> usuarios) {
    for (auto& usuario : usuarios) usuario = as_sent(std::move(usuario));
    return usuarios;
}

}  // namespace dz::api::garcom
