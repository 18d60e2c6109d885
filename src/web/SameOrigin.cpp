#include "web/SameOrigin.hpp"

namespace dz::web {

namespace {

// The path as the router compares it: blanks trimmed, the leading solidus
// optional (the router adds a missing one).
std::string_view route_form(std::string_view path) noexcept {
    path = trim(path);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

// Exactly the path itself, compared as routes are.
bool is_path(std::string_view path, std::string_view prefix) noexcept {
    return iequals(route_form(path), trim_end(route_form(prefix), "/"));
}

// "scheme://host", the origin a browser names for a page of this server.
bool own_origin(const Request& request, std::string_view origin) noexcept {
    const std::string_view scheme = request.over_tls ? "https://" : "http://";
    const std::string_view host = trim(request.headers.get("Host"));
    return !host.empty() && origin.size() == scheme.size() + host.size() &&
           istarts_with(origin, scheme) && iequals(origin.substr(scheme.size()), host);
}

}  // namespace

bool under_path(std::string_view path, std::string_view prefix) noexcept {
    path = route_form(path);
    prefix = trim_end(route_form(prefix), "/");
    return istarts_with(path, prefix) &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::optional<ForeignOrigin> foreign_origin(const Request& request) noexcept {
    // Browsers that send Sec-Fetch-Site also send Origin on some same-origin
    // requests; the first is the more precise, so it decides alone.
    if (const auto site = request.headers.find("Sec-Fetch-Site")) {
        const std::string_view value = trim(*site);
        if (iequals(value, "same-origin") || iequals(value, "none")) return std::nullopt;
        return ForeignOrigin{"Sec-Fetch-Site", *site};
    }
    if (const auto origin = request.headers.find("Origin")) {
        if (own_origin(request, trim(*origin))) return std::nullopt;
        return ForeignOrigin{"Origin", *origin};
    }
    return std::nullopt;
}

std::optional<ForeignOrigin> refused_cross_site(const Request& request,
                                                std::span<const SameOriginPath> paths) noexcept {
    for (const SameOriginPath& guarded : paths) {
        if (!under_path(request.path, guarded.prefix)) continue;
        if (guarded.open_page && request.method == "GET" && is_path(request.path, guarded.prefix))
            return std::nullopt;
        return foreign_origin(request);
    }
    return std::nullopt;
}

}  // namespace dz::web
