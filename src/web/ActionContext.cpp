/*
 * Converts the path values a route has bound into text, 32-bit integers or doubles, and writes an
 * action's answer into the caller's response. A conversion looks its value up by placeholder name
 * and then parses it. A value that does not parse becomes a 400 error carrying the parser's own
 * message, while a name the route lacks is a 500. The render calls change the shared response in
 * place and send nothing themselves.
 */
#include "web/ActionContext.hpp"

#include <charconv>
#include <cmath>

#include "common/error.hpp"

namespace dz::web {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the grammar by hand first, because std::from_chars alone would take "inf" and "nan" and
// refuse a leading "+". For "-1.5e3" the scan passes, from_chars reads "1.5e3" as 1500, and the
// sign is put back to give -1500.
double parse_float(std::string_view text) {
    // sign? digits [. digits] [(e|E) sign? digits], with at least one mantissa digit;
    // "," is no decimal separator, and inf/nan/hex are refused.
    std::size_t i = 0;
    const auto fail = [&] {
        return ConvertError("'" + std::string(text) + "' is not a valid floating point value");
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t mantissa_start = i;
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass with one digit each,
    // while "", "+" and "." stop here.
    if (mantissa_digits == 0) throw fail();
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) throw fail();
    }
    // Anything left over is refused, even a trailing space.
    if (i != text.size()) throw fail();
    double value = 0;
    const char* first = text.data() + mantissa_start;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    // The grammar sets no limit on size: "1e999" gets this far and is refused here as out of
    // range.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        throw fail();
    // The text holds at least one digit by now, so front() has a character to read.
    return text.front() == '-' ? -value : value;
}

// Keeps references, not copies: the request, response and match must outlive the context.
ActionContext::ActionContext(const Request& request, Response& response, const RouteMatch& match)
    : request_(request), response_(response), match_(match) {}

const std::string& ActionContext::value(std::string_view name) const {
    for (const auto& [key, val] : match_.params) {
        if (key == name) return val;
    }
    // The placeholder name comes from the action and not from the client, hence 500 and not 400.
    throw MvcError("Parameter \"" + std::string(name) + "\" not found in route", 500);
}

std::string ActionContext::text(std::string_view name) const { return value(name); }

std::int32_t ActionContext::integer(std::string_view name) const {
    // Looked up outside the try, so the 500 for an unknown name is not rewritten as a 400.
    const std::string& raw = value(name);
    try {
        return parse_int32(raw);
    } catch (const Error& e) {
        throw MvcError("Invalid Integer value for param [" + std::string(name) +
                           "] - [CLASS: " + e.kind() + "][MSG: " + e.what() + "]",
                       400);
    }
}

double ActionContext::floating(std::string_view name) const {
    const std::string& raw = value(name);
    try {
        return parse_float(raw);
    } catch (const Error& e) {
        throw MvcError("Invalid Float value for param [" + std::string(name) +
                           "] - [CLASS: " + e.kind() + "][MSG: " + e.what() + "]",
                       400);
    }
}

void ActionContext::render_text(std::string text) {
    response_.status = 200;
    response_.headers.set("Content-Type", std::string(kJsonContentType));
    response_.body = std::move(text);
}

void ActionContext::render_record_json(std::string json) { render_text(std::move(json)); }

void ActionContext::render_html(std::string html) {
    response_.status = 200;
    response_.headers.set("Content-Type", std::string(kHtmlContentType));
    response_.body = std::move(html);
}

void ActionContext::render_stream(std::string_view content_type,
                                  std::shared_ptr<StreamBody> stream) {
    response_.status = 200;
    response_.headers.set("Content-Type", std::string(content_type));
    // Text from an earlier render call must not stay beside the stream.
    response_.body.clear();
    response_.stream = std::move(stream);
}

void ActionContext::render_json(int status, std::string json) {
    response_.status = status;
    response_.headers.set("Content-Type", std::string(kJsonContentType));
    response_.body = std::move(json);
}

void ActionContext::render_refusal(std::string_view reason, std::string text) {
    // Rendered as an ordinary answer, so the status is 200 and only the added header marks the
    // refusal.
    render_text(std::move(text));
    response_.headers.set(kRefusalHeader, std::string(reason));
}

void ActionContext::set_header(std::string_view name, std::string value) {
    response_.headers.set(std::string(name), std::move(value));
}

}  // namespace dz::web
