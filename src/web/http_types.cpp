#include "web/http_types.hpp"

#include <cstdio>
#include <ctime>

namespace dz::web {

void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::string_view Request::client_address() const noexcept {
    if (!peer_local) return peer_address;
    // The nearest proxy appends its client last, to the last field of the header.
    std::string_view last;
    for (const auto& [name, value] : headers.fields())
        if (iequals(name, "X-Forwarded-For")) last = value;
    const auto comma = last.rfind(',');
    const std::string_view client =
        trim(comma == std::string_view::npos ? last : last.substr(comma + 1));
    if (client.empty() || client.size() > 45) return peer_address;
    for (const char c : client) {
        const bool address_char = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                                  (c >= 'A' && c <= 'F') || c == '.' || c == ':';
        if (!address_char) return peer_address;
    }
    return client;
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

std::string_view standard_reason(int status) noexcept {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 304:
            return "Not Modified";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string http_date_now() {
    // One text per second and thread: every answer carries it.
    thread_local std::time_t shown = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now == shown) return text;
    std::tm utc{};
    gmtime_r(&now, &utc);
    // strftime with the C locale names; %a/%b would follow LC_TIME otherwise.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    text = buf;
    shown = now;
    return text;
}

std::string set_cookie_text(const Cookie& cookie) {
    std::string out = cookie.name + "=" + cookie.value;
    if (!cookie.expires.empty()) out += "; Expires=" + cookie.expires;
    if (!cookie.path.empty()) out += "; Path=" + cookie.path;
    out += "; HttpOnly; SameSite=Strict";
    if (cookie.secure) out += "; Secure";
    return out;
}

bool is_json_media_type(std::string_view content_type) noexcept {
    return iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

}  // namespace dz::web
