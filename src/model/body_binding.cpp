/*
 * Turns a request body into a typed record. The Content-Type header is split and checked, the
 * bytes are brought to UTF-8, the text is parsed into a JSON document, and a Binder converts one
 * member per record field. A member that is missing or null leaves its field at the record's
 * initial value, while a member of the wrong kind ends the request with an error. The document
 * lives in a temporary arena, so whatever the record keeps is copied out of it before bind_body
 * returns.
 */
#include "model/body_binding.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace dz::model {

namespace {

namespace bj = boost::json;

// The refusals in this namespace all pass through here and carry status 500. Being noreturn, it
// lets callers go on without a return after a failed check.
[[noreturn]] void fail(const std::string& message) { throw MvcError(message, 500); }

// ---- content type and charset ---------------------------------------------

struct ContentType {
    // Every piece of the header that is not the charset, joined again with ";" and with its blanks
    // and letter case kept.
    std::string media;
    std::string charset;
};

// "application/json; charset=utf-8" gives the media "application/json" and the charset "utf-8".
ContentType split_content_type(std::string_view header) {
    ContentType result;
    bool charset_found = false;
    bool first_other = true;
    std::size_t start = 0;
    while (true) {
        const auto end = header.find(';', start);
        const auto piece = header.substr(start, end == std::string_view::npos ? end : end - start);
        const auto trimmed = trim(piece);
        // Only the first charset piece counts; a second one goes into media like any other
        // parameter, and the type then no longer equals "application/json".
        if (!charset_found && to_lower(trimmed.substr(0, 7)) == "charset") {
            charset_found = true;
            const auto eq = trimmed.find('=');
            auto value =
                eq == std::string_view::npos ? std::string_view{} : trim(trimmed.substr(eq + 1));
            // A quoted value ("utf-8") is the same charset.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            result.charset = std::string(value);
        } else {
            // A flag rather than a test for empty media, so that an empty first piece still keeps
            // its semicolon.
            if (!first_other) result.media.push_back(';');
            result.media += piece;
            first_other = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // An absent header, or one with nothing but a charset, is read as JSON; an absent or empty
    // charset is read as UTF-8.
    if (result.media.empty()) result.media = "application/json";
    if (result.charset.empty()) result.charset = "UTF-8";
    return result;
}

// Only the exact text "application/json" passes. For text and application types the message also
// shows the charset in small letters: "text/plain" without one is reported as
// "text/plain;charset=utf-8".
void check_media_type(const ContentType& type) {
    if (type.media == "application/json") return;
    if (type.media == "text/html") fail("Not Implemented");
    std::string shown = to_lower(type.media);
    if (shown.starts_with("text/") || shown.starts_with("application/"))
        shown += ";charset=" + to_lower(type.charset);
    fail("Body ContentType \"" + shown + "\" not supported");
}

// windows-1252 at 0x80..0x9F; the five unassigned bytes map as ISO-8859-1 does.
constexpr unsigned short kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The body as UTF-8 text; `storage` holds it when it had to be converted.
std::string_view decode(std::string_view body, const std::string& charset, std::string& storage) {
    // The result is a view into body or into storage, so both must outlive it. The charset name is
    // compared in small letters, but the messages show it as it was sent.
    const std::string name = to_lower(charset);
    if (name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8") {
        // The byte order mark is not part of the JSON text, and the parser would refuse it.
        if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
        return body;
    }
    if (name == "us-ascii" || name == "ascii") {
        for (char c : body)
            if (static_cast<unsigned char>(c) >= 0x80)
                fail("Body is not valid for charset \"" + charset + "\"");
        return body;
    }
    const bool latin1 = name == "iso-8859-1" || name == "iso8859-1" || name == "iso_8859-1" ||
                        name == "latin1" || name == "l1";
    const bool cp1252 = name == "windows-1252" || name == "cp1252";
    if (!latin1 && !cp1252) fail("Charset \"" + charset + "\" not supported");
    // Bytes from 0x80 up take two or three bytes in UTF-8. The extra quarter is only a first
    // guess; the string still grows when it is too small.
    storage.reserve(body.size() + body.size() / 4);
    for (char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        // Only 0x80 to 0x9F differ between the two charsets: in windows-1252, byte 0x85 reads
        // entry 5 of the table. Any other byte is its own code point, so 0xE9 becomes U+00E9,
        // written as the two bytes C3 A9.
        const unsigned code =
            cp1252 && byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
        append_utf8(storage, code);
    }
    return storage;
}

// ---- parsing ----------------------------------------------------------------

// Boost.JSON's own number reading can be one unit in the last place off for
// long mantissas; the parser hands us the number's text, so read that exactly.
struct ExactNumbersHandler {
    // The names Boost.JSON's parser looks for in a handler.
    // NOLINTBEGIN(readability-identifier-naming)
    static constexpr std::size_t max_object_size = bj::object::max_size();
    static constexpr std::size_t max_array_size = bj::array::max_size();
    static constexpr std::size_t max_key_size = bj::string::max_size();
    static constexpr std::size_t max_string_size = bj::string::max_size();
    // NOLINTEND(readability-identifier-naming)

    bj::value_stack st;
    // The digits of the number being read, gathered over its parts. Each of the three number
    // events must leave it empty, or the next number would begin with old digits.
    std::string number;

    explicit ExactNumbersHandler(bj::storage_ptr sp) : st(std::move(sp)) {}

    // A handler returns true to let the parser go on. The begin events have nothing to do, because
    // the value stack builds a container from its finished elements when it ends.
    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) { return true; }
    // n is the count of members. For {"a":1,"b":2} the stack holds a key and a value twice, and
    // push_object(2) folds them into one object.
    bool on_object_end(std::size_t n, bj::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t n, bj::error_code&) {
        st.push_array(n);
        return true;
    }
    // A key or string can arrive in pieces. push_chars collects them, and the closing push_key or
    // push_string adds the last piece and completes the text.
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    // Integers arrive exact, so their text is not needed; the parts gathered so far are dropped.
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    // The parser uses this event for whole numbers too large for a signed 64-bit integer.
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    // s is the last part of the number, so after the append the buffer holds its whole text.
    // from_chars gives the double nearest to it; when it reports an error, as for a value outside
    // the range of double, the parser's own d is kept.
    bool on_double(double d, bj::string_view s, bj::error_code&) {
        number.append(s.data(), s.size());
        double exact = d;
        const auto res = std::from_chars(number.data(), number.data() + number.size(), exact);
        number.clear();
        st.push_double(res.ec == std::errc() ? exact : d);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Reads exactly one JSON document. The value's memory comes from sp, so that resource must outlive
// the result.
bj::value parse(std::string_view text, const bj::storage_ptr& sp) {
    bj::parse_options options;
    options.max_depth = 32;  // deeper bodies are refused, never a deep recursion
    bj::basic_parser<ExactNumbersHandler> parser(options, sp);
    // The value stack must be reset before a new document is built on it.
    parser.handler().st.reset(sp);
    bj::error_code ec;
    // false says that no more input follows, so a document cut short is an error rather than a
    // pause.
    const auto used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after the first complete document: for "{} x" it uses less than the whole
    // text, and the rest is refused.
    if (!ec && used < text.size()) ec = bj::error::extra_data;
    if (!ec && !parser.done()) ec = bj::error::incomplete;
    if (ec) fail(ec.message());
    // release needs exactly one finished value on the stack, which the checks above ensure.
    return parser.handler().st.release();
}

// ---- field conversion -------------------------------------------------------

const char* kind_name(const bj::value& v) {
    // Serves the error messages only. Whole numbers are named by size: 12 is "Integer", 3000000000
    // is "Int64".
    switch (v.kind()) {
        case bj::kind::string:
            return "String";
        case bj::kind::int64: {
            const auto i = v.get_int64();
            return i >= std::numeric_limits<std::int32_t>::min() &&
                           i <= std::numeric_limits<std::int32_t>::max()
                       ? "Integer"
                       : "Int64";
        }
        case bj::kind::uint64:
            return "UInt64";
        case bj::kind::double_:
            return "Float";
        case bj::kind::bool_:
            return "Boolean";
        case bj::kind::array:
            return "Array";
        case bj::kind::object:
            return "Object";
        case bj::kind::null:
            return "Null";
    }
    return "Unknown";
}

// A boolean sent for a whole-number field "qty" reads: Invalid class typecast for property "qty"
// [Expected: Integer, Actual: Boolean].
[[noreturn]] void typecast(std::string_view key, const char* expected, const bj::value& v) {
    fail("Invalid class typecast for property \"" + std::string(key) + "\" [Expected: " + expected +
         ", Actual: " + kind_name(v) + "]");
}

// The compact text of a nested object given for a text field, written as the
// object writer writes (same escaping, same number format).
void write_compact(std::string& out, const bj::value& v) {
    // Appends to out without clearing it, calling itself for nested values; the depth limit set in
    // parse bounds this recursion. Members keep the object's order and no blanks are written, so
    // {"a": [1, true]} becomes {"a":[1,true]}.
    switch (v.kind()) {
        case bj::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                json::append_object_string(out, std::string_view(member.key()));
                out.push_back(':');
                write_compact(out, member.value());
            }
            out.push_back('}');
            break;
        }
        case bj::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_compact(out, element);
            }
            out.push_back(']');
            break;
        }
        case bj::kind::string:
            json::append_object_string(out, std::string_view(v.get_string()));
            break;
        case bj::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case bj::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case bj::kind::double_:
            json::append_number(out, v.get_double());
            break;
        case bj::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case bj::kind::null:
            out += "null";
            break;
    }
}

// ISO 8601: YYYY-MM-DD, "T" or a blank, hh:mm:ss, then an optional fraction and
// an optional zone (Z, ±hh, ±hhmm, ±hh:mm). The zone is checked and dropped: the
// value is kept as written.
DateTime parse_date_time(std::string_view text) {
    // fail never returns; the DateTime result type only lets the checks below be written as
    // "return invalid()".
    const auto invalid = [&]() -> DateTime {
        fail("'" + std::string(text) + "' is not a valid date and time");
    };
    // Reads exactly count decimal digits at pos. It answers false at the end of the text or at any
    // other character, so no sign or blank passes as part of a number.
    const auto digits = [&](std::size_t pos, std::size_t count, int& out) {
        if (pos + count > text.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The separators are read by fixed position without a length check, so the caller must pass at
    // least 19 characters.
    if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || (text[10] != 'T' && text[10] != ' ') || !digits(11, 2, hour) ||
        text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second))
        return invalid();
    std::size_t pos = 19;
    int millis = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        // The weight of the next digit in milliseconds: 100, 10, 1, then 0. Further digits are
        // accepted but cut off, not rounded: ".1239" gives 100 + 20 + 3 + 0 = 123, and ".5" gives
        // 500.
        int scale = 100;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            millis += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A point or comma needs at least one digit after it.
        if (pos == start) return invalid();
    }
    if (pos < text.size()) {
        if (text[pos] == 'Z' && pos + 1 == text.size()) {
            pos = text.size();
        } else if (text[pos] == '+' || text[pos] == '-') {
            int zh = 0, zm = 0;
            const auto zone = text.substr(pos + 1);
            // The size of the rest selects the form, so nothing may follow the zone. In "+03:00"
            // the rest has 5 characters, and the minutes start 4 places after the sign.
            const bool ok =
                (zone.size() == 2 && digits(pos + 1, 2, zh)) ||
                (zone.size() == 4 && digits(pos + 1, 2, zh) && digits(pos + 3, 2, zm)) ||
                (zone.size() == 5 && digits(pos + 1, 2, zh) && zone[2] == ':' &&
                 digits(pos + 4, 2, zm));
            if (!ok || zh > 23 || zm > 59) return invalid();
            pos = text.size();
        } else {
            return invalid();
        }
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // ok() knows the length of each month and the leap years: 2024-02-29 passes, 2023-02-29 does
    // not. Hour 24 and second 60 are refused as well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid();
    using namespace std::chrono;
    // Counted in local days, with no zone applied: "2024-05-01T10:00:00+03:00" stays 10:00.
    return DateTime{local_days(date).time_since_epoch()} + hours(hour) + minutes(minute) +
           seconds(second) + milliseconds(millis);
}

// visit_fields calls this with each field's key and a reference to the field, and the field's type
// selects the overload. Each overload either sets the field, leaves it alone or throws.
struct Binder {
    // Only a reference: the parsed document must live as long as the Binder.
    const bj::object& body;

    // The member for a field, or nullptr when it is missing or null.
    [[nodiscard]] const bj::value* member(std::string_view key) const {
        const auto it = body.find(key);
        if (it == body.end() || it->value().is_null()) return nullptr;
        return &it->value();
    }

    // Takes a whole number, or a text that to_int32 accepts, so "12" is stored as 12. A number
    // written with a fraction is refused even when the fraction is zero, since 5.0 arrives as a
    // double.
    void operator()(std::string_view key, std::int32_t& field) const {
        const bj::value* v = member(key);
        if (!v || v->is_object()) return;  // a nested object leaves a number field alone
        if (v->is_int64()) {
            // The range is checked before the cast, which would otherwise change a larger number
            // silently.
            const auto i = v->get_int64();
            if (i < std::numeric_limits<std::int32_t>::min() ||
                i > std::numeric_limits<std::int32_t>::max())
                typecast(key, "Integer", *v);
            field = static_cast<std::int32_t>(i);
        } else if (v->is_string()) {
            const auto parsed = to_int32(std::string_view(v->get_string()));
            if (!parsed) typecast(key, "Integer", *v);
            field = *parsed;
        } else {
            typecast(key, "Integer", *v);
        }
    }

    // Unlike the whole-number fields, this one takes no number given as text. An infinite value is
    // refused too.
    void operator()(std::string_view key, double& field) const {
        const bj::value* v = member(key);
        if (!v || v->is_object()) return;
        if (v->is_int64())
            field = static_cast<double>(v->get_int64());
        else if (v->is_uint64())
            field = static_cast<double>(v->get_uint64());
        else if (v->is_double() && std::isfinite(v->get_double()))
            field = v->get_double();
        else
            typecast(key, "Float", *v);
    }

    // Stores an amount as a count of ten-thousandths: 12 becomes 120000 and 0.125 becomes 1250. An
    // amount exactly between two counts goes to the even one, so 0.03125, which is 312.5 units, is
    // stored as 312.
    void operator()(std::string_view key, MoneyField<std::int64_t> field) const {
        const bj::value* v = member(key);
        if (!v || v->is_object()) return;
        // Beyond this a count of ten-thousandths no longer fits 64 bits.
        constexpr double kLimit = 922'337'203'685'477.0;
        double value = 0;
        if (v->is_int64())
            value = static_cast<double>(v->get_int64());
        else if (v->is_uint64())
            value = static_cast<double>(v->get_uint64());
        else if (v->is_double())
            value = v->get_double();
        else
            typecast(key, "Money", *v);
        // Written as a negated "<=" so that NaN, for which every comparison is false, is refused
        // too. It must come before the scaling, which could otherwise overflow. An unsigned value
        // is refused here as well, as it arrives only above the signed 64-bit range.
        if (!(std::fabs(value) <= kLimit)) typecast(key, "Money", *v);
        if (v->is_int64()) {
            // Multiplied as an integer, because the product can need more digits than a double
            // holds.
            field.value = v->get_int64() * kMoneyScale;  // exact for whole amounts
        } else {
            // Four decimals, ties to even, as a currency type takes a double.
            field.value = static_cast<std::int64_t>(std::nearbyint(value * kMoneyScale));
        }
    }

    // Takes a text, or an object, which is stored as its JSON text. Numbers, booleans and arrays
    // are refused.
    void operator()(std::string_view key, std::string& field) const {
        const bj::value* v = member(key);
        if (!v) return;
        if (v->is_string()) {
            const std::string_view text(v->get_string());
            // The store takes a text up to its first NUL: it would keep it cut there.
            if (text.find('\0') != std::string_view::npos)
                fail("Invalid character U+0000 in property \"" + std::string(key) + "\"");
            field.assign(text.data(), text.size());
        } else if (v->is_object()) {
            // write_compact only appends, so earlier content has to go first.
            field.clear();
            write_compact(field, *v);
        } else {
            typecast(key, "String", *v);
        }
    }

    // A nested object is refused here, whereas the number fields pass over it.
    void operator()(std::string_view key, DateTime& field) const {
        const bj::value* v = member(key);
        if (!v) return;
        if (!v->is_string()) typecast(key, "DateTime", *v);
        const std::string_view text(v->get_string());
        // 19 is the length of "YYYY-MM-DDThh:mm:ss". parse_date_time relies on this check, because
        // it indexes up to that length.
        if (text.size() < 19)
            fail("Invalid parameter \"" + std::string(text) +
                 "\". Hint: DateTime parameters must be formatted in ISO8601 (e.g. "
                 "2010-10-12T10:12:23)");
        field = parse_date_time(text);
    }
};

}  // namespace

template <class T>
T bind_body(std::string_view content_type, std::string_view body) {
    // The type is checked before the body is touched, so an unsupported one is reported even when
    // the body is empty or broken.
    const ContentType type = split_content_type(content_type);
    check_media_type(type);
    // Declared here because text may be a view into it and is used until parsing ends.
    std::string converted;
    const std::string_view text = decode(body, type.charset, converted);
    // Tested after decoding, so a body with nothing but a byte order mark counts as empty.
    if (text.empty()) fail("Invalid body");

    // The first 4096 bytes of the document come from the stack, and a larger one continues on the
    // heap. The arena is declared before document so that it is destroyed after it.
    unsigned char buffer[4096];
    bj::monotonic_resource arena(buffer, sizeof buffer);
    const bj::value document = parse(text, &arena);
    // Valid JSON of another kind is refused by name: "[]" gives "Invalid JSON. Expected Object got
    // Array".
    if (!document.is_object())
        fail(std::string("Invalid JSON. Expected Object got ") + kind_name(document));

    // The braces give each field a defined start value, which stays when the body does not name
    // the field.
    T record{};
    visit_fields(record, Binder{document.get_object()});
    return record;
}

// The template's body is visible in this source only, so every record type that callers bind needs
// its own line here; without one the program does not link.
template TMesasItens bind_body<TMesasItens>(std::string_view, std::string_view);
template TAdicionais bind_body<TAdicionais>(std::string_view, std::string_view);
template TPreferencias bind_body<TPreferencias>(std::string_view, std::string_view);

}  // namespace dz::model
