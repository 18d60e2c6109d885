#include "web/Router.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "web/http_types.hpp"

namespace dz::web {

namespace {

bool needs_encoding(unsigned char c) noexcept {
    if (c < 0x21 || c > 0x7F) return true;
    switch (c) {
        case '*':
        case '<':
        case '>':
        case '#':
        case '%':
        case '{':
        case '}':
        case '|':
        case '\\':
        case '^':
        case '[':
        case ']':
        case '+':
        case '"':
        case '`':
            return true;
        default:
            return false;
    }
}

// The characters a placeholder value may hold in the encoded path. The solidus,
// question mark and tilde are not among them; the blank and the accented letters
// of the set are always percent-encoded by then, so only ASCII remains.
bool placeholder_char(char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_':
        case ' ':
        case '\'':
        case '[':
        case ']':
        case '{':
        case '}':
        case '(':
        case ')':
        case '=':
        case ';':
        case '&':
        case '#':
        case '.':
        case ':':
        case '!':
        case ',':
        case '%':
        case '-':
        case '$':
        case '"':
        case '@':
            return true;
        default:
            return false;
    }
}

std::vector<Route::Token> compile(const std::string& pattern) {
    std::vector<Route::Token> tokens;
    std::string literal;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 2, "($") == 0) {
            const auto close = pattern.find(')', i);
            if (close == std::string::npos)
                throw Error("ERouteError", "Unclosed placeholder in route " + pattern);
            std::string name = pattern.substr(i + 2, close - i - 2);
            const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_';
            });
            if (!valid) throw Error("ERouteError", "Invalid placeholder name in route " + pattern);
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                throw Error("ERouteError", "Placeholder " + name + " repeated in route " + pattern);
            }
            names.push_back(name);
            if (!literal.empty()) tokens.push_back({false, std::move(literal)});
            literal.clear();
            tokens.push_back({true, std::move(name)});
            i = close + 1;
        } else {
            literal.push_back(pattern[i++]);
        }
    }
    if (!literal.empty()) tokens.push_back({false, std::move(literal)});
    return tokens;
}

// Leftmost, longest-first backtracking over the tokens: the same captures a
// greedy regular expression would give.
bool match_tokens(const std::vector<Route::Token>& tokens, std::size_t t, std::string_view path,
                  std::size_t pos, PathParams& params) {
    if (t == tokens.size()) return pos == path.size();
    const Route::Token& token = tokens[t];
    if (!token.placeholder) {
        if (!istarts_with(path.substr(pos), token.text)) return false;
        return match_tokens(tokens, t + 1, path, pos + token.text.size(), params);
    }
    std::size_t end = pos;
    while (end < path.size() && placeholder_char(path[end])) ++end;
    for (std::size_t stop = end + 1; stop-- > pos;) {
        params.emplace_back(token.text, std::string(path.substr(pos, stop - pos)));
        if (match_tokens(tokens, t + 1, path, stop, params)) return true;
        params.pop_back();
    }
    return false;
}

}  // namespace

std::string_view method_name(Method method) noexcept {
    return method == Method::Get ? "GET" : "POST";
}

std::string encode_route_path(std::string_view decoded_path) {
    std::string_view path = trim(decoded_path);
    std::string source;
    if (path.empty() || path.front() != '/') source.push_back('/');
    source.append(path);
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const auto c = static_cast<unsigned char>(source[i]);
        if (c == '%' && i + 2 < source.size() && hex_digit_value(source[i + 1]) >= 0 &&
            hex_digit_value(source[i + 2]) >= 0) {
            out.push_back('%');  // already an escape: keep it as it is
        } else if (needs_encoding(c)) {
            append_hex(out.append("%"), c, 2);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

Router::Router(std::vector<Controller> controllers) {
    for (auto& controller : controllers) {
        for (auto& row : controller.rows) {
            Route route;
            route.controller = controller.class_name;
            route.base_path = controller.base_path;
            route.action = std::move(row.action);
            route.method = row.method;
            route.pattern = controller.base_path + row.path;
            route.tokens = compile(route.pattern);
            route.run = std::move(row.run);
            route.store_free = row.store_free;
            route.blocks = row.blocks;
            route.writes = row.writes;
            routes_.push_back(std::move(route));
        }
    }
}

RouteMatch Router::match(std::string_view method, std::string_view decoded_path) const {
    const std::string path = encode_route_path(decoded_path);
    for (const Route& route : routes_) {
        if (method != method_name(route.method) || !istarts_with(path, route.base_path)) continue;
        PathParams params;
        if (match_tokens(route.tokens, 0, path, 0, params)) {
            for (auto& param : params) param.second = percent_decode(param.second);
            return {&route, std::move(params)};
        }
    }
    return {};
}

}  // namespace dz::web
