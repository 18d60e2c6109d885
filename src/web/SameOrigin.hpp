#pragma once
// Requests that a browser makes for a page of another site. Several writes of
// the API are GET routes, and a browser that holds the credential or the
// session cookie of this server would run them for a plain link or form on any
// page; what the browser itself says of the request's origin (Sec-Fetch-Site,
// else Origin) tells such a request apart. Clients that send neither header
// (the devices, curl) are never refused.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace dz::web {

// A path whose requests must come from this server's own origin: the path
// itself and every path below it, letter case ignored and blanks around the
// path trimmed, as routes match ("/api" covers "/API/pedido/..." but not "/apix").
struct SameOriginPath {
    std::string prefix;
    // A GET of the path itself passes: a public page that reads nothing private.
    bool open_page = false;
};

// Whether path is prefix or below it, compared as routes are.
[[nodiscard]] bool under_path(std::string_view path, std::string_view prefix) noexcept;

// What the browser said that makes a request foreign: the header and its value.
struct ForeignOrigin {
    std::string_view header;
    std::string_view value;
};

// Sec-Fetch-Site present and neither "same-origin" nor "none" (the user's own
// navigation); without it, an Origin that is not the request's own (the
// scheme of the listener, the Host header), "null" included.
[[nodiscard]] std::optional<ForeignOrigin> foreign_origin(const Request& request) noexcept;

// foreign_origin() for a request under one of the paths; nothing for any other.
[[nodiscard]] std::optional<ForeignOrigin> refused_cross_site(
    const Request& request, std::span<const SameOriginPath> paths) noexcept;

// The answer to a refused request: 403 with a fixed text.
inline constexpr std::string_view kCrossSiteRefusal = "Requests from other sites are refused";

}  // namespace dz::web
