#pragma once
// Route table and matching. A controller is a base path and an ordered list of
// rows; the router compiles every row once, at construction, so matching
// afterwards reads immutable data and takes no lock.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::web {

class ActionContext;

enum class Method { Get, Post };

[[nodiscard]] std::string_view method_name(Method method) noexcept;

using Action = std::function<void(ActionContext&)>;

// One route of a controller, written as
//   {"GetItensMesa", Method::Get, "/pedido/itensmesa/($pMesa)", [](ActionContext& c) {...}}
// The path follows the controller's base path; "($name)" is a placeholder.
// How failures of the action are answered follows from the method: a GET action's
// failure becomes the error object with the failure's kind and status; a POST
// action runs as one guarded block whose every failure (body binding included)
// becomes status 500 with an empty classname and the message as reason phrase.
struct RouteRow {
    std::string action;
    Method method;
    std::string path;
    Action run;
    // The action neither touches the store nor prints: it never waits
    // (Pipeline::waits_for).
    bool store_free = false;
    // The action changes the store or prints: a repeat of it with the same
    // Idempotency-Key gets the first answer instead of running again.
    bool writes = false;
    // The action prints: a port can take seconds to take a job, which the
    // request waits for suspended while the blocking pool sends it.
    bool blocks = false;
};

struct Controller {
    std::string class_name;
    std::string base_path;
    std::vector<RouteRow> rows;
};

// A row compiled: literal pieces and placeholders, in order.
struct Route {
    struct Token {
        bool placeholder;
        std::string text;  // literal text, or the placeholder's name
    };

    std::string controller;
    std::string base_path;
    std::string action;
    Method method;
    std::string pattern;  // base path + row path, as written
    std::vector<Token> tokens;
    Action run;
    bool store_free = false;
    bool writes = false;
    bool blocks = false;
};

using PathParams = std::vector<std::pair<std::string, std::string>>;

struct RouteMatch {
    const Route* route = nullptr;
    PathParams params;  // percent-decoded values, by placeholder name
};

class Router {
  public:
    // Compiles every row; throws dz::Error on a malformed pattern or a
    // placeholder name used twice in one pattern.
    explicit Router(std::vector<Controller> controllers);

    // Matches a percent-decoded request path; routes are tried in table order and
    // the first match wins. A path that fits only under another method does not match.
    [[nodiscard]] RouteMatch match(std::string_view method, std::string_view decoded_path) const;

    [[nodiscard]] const std::vector<Route>& routes() const noexcept { return routes_; }

  private:
    std::vector<Route> routes_;
};

// The path as routes see it: trimmed, with a leading "/", re-encoded so that
// unsafe characters appear as %XX (upper-case hex, UTF-8 bytes).
[[nodiscard]] std::string encode_route_path(std::string_view decoded_path);

}  // namespace dz::web
