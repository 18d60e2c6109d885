/*
 * Answers requests for embedded files from a table keyed by exact path. mount() fills the table
 * with everything that can be worked out beforehand: content type, one entity tag per form of the
 * file, extra headers and the redirect for the folder without its slash. answer() looks up the
 * path, then settles in turn the method, the redirect, the choice between plain and gzip form, and
 * whether the client's copy is still current. The table holds pointers to the files; their bytes
 * are copied into a response when a body is sent.
 */
#include "web/StaticFiles.hpp"

#include <array>
#include <utility>

#include "common/error.hpp"
#include "web/Compression.hpp"
#include "web/ErrorRendering.hpp"

namespace dz::web {

namespace {

struct TypeRow {
    std::string_view extension;
    std::string_view content_type;
};

// The order of rows does not matter: each extension starts with its only dot, so no name can end
// with two of them.
constexpr std::array kContentTypes{
    TypeRow{".html", kHtmlContentType},
    TypeRow{".js", "text/javascript;charset=utf-8"},
    TypeRow{".mjs", "text/javascript;charset=utf-8"},
    TypeRow{".css", "text/css;charset=utf-8"},
    TypeRow{".json", kJsonContentType},
    TypeRow{".yaml", "application/yaml"},
    TypeRow{".yml", "application/yaml"},
    TypeRow{".txt", kTextContentType},
    TypeRow{".svg", "image/svg+xml"},
    TypeRow{".png", "image/png"},
    TypeRow{".ico", "image/vnd.microsoft.icon"},
    TypeRow{".woff2", "font/woff2"},
    TypeRow{".webmanifest", "application/manifest+json"},
};

// An entity tag is quoted; 128 bits of the digest tell the versions apart.
// Appended piece by piece: an operator+ chain starting with a literal draws a
// false -Wrestrict from GCC 12 at -O3.
std::string quoted_tag(std::string_view sha256, std::string_view suffix) {
    std::string tag;
    // 32 digits and two quotation marks, plus the suffix.
    tag.reserve(34 + suffix.size());
    tag.append("\"").append(sha256.substr(0, 32)).append(suffix).append("\"");
    return tag;
}

// The first segment of the path is "api" (any letter case): the API's own,
// which the embedded files never shadow.
bool under_api(std::string_view path) {
    // For "/api/x" the next solidus is at 4, so 3 characters are taken. Without a second solidus
    // the count is huge and substr cuts it to the rest. "/apidocs/" gives "apidocs" and is not the
    // API. The path must not be empty, or substr throws.
    const std::string_view first = path.substr(1, path.find('/', 1) - 1);
    return iequals(first, "api");
}

// The question mark stays in the result, so it can be appended to a location directly.
std::string_view query_of(std::string_view target) {
    const auto question = target.find('?');
    return question == std::string_view::npos ? std::string_view{} : target.substr(question);
}

}  // namespace

std::string_view content_type_of(std::string_view name) noexcept {
    for (const auto& row : kContentTypes) {
        // Something must precede the extension: a file named just ".js" gets the default type. The
        // comparison is case-sensitive.
        if (name.size() > row.extension.size() && name.ends_with(row.extension))
            return row.content_type;
    }
    return "application/octet-stream";
}

// Cuts one tag at a time off the front of the list. An empty value matches nothing. The etag
// argument is expected with its quotation marks and without "W/", as quoted_tag() makes it.
bool etag_matches(std::string_view if_none_match, std::string_view etag) noexcept {
    while (!if_none_match.empty()) {
        const auto comma = if_none_match.find(',');
        std::string_view tag = trim(if_none_match.substr(0, comma));
        if_none_match =
            comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
        if (tag == "*") return true;
        // If-None-Match compares weakly: W/"x" names the same version as "x".
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == etag) return true;
    }
    return false;
}

void StaticFiles::mount(std::string_view prefix, std::span<const EmbeddedFile> files,
                        const Headers& headers) {
    // The length test rejects "/" alone, whose redirect would have an empty path, and comes before
    // under_api(), which needs a character to skip.
    if (prefix.size() < 2 || !prefix.starts_with('/') || !prefix.ends_with('/'))
        throw Error("EStaticFiles",
                    "A mount point starts and ends with '/': " + std::string(prefix));
    if (under_api(prefix))
        throw Error("EStaticFiles", "Embedded files never shadow /api: " + std::string(prefix));
    for (const EmbeddedFile& file : files) {
        Entry entry;
        // Points into the caller's span, not to a copy.
        entry.file = &file;
        entry.content_type = std::string(content_type_of(file.name));
        entry.etag = quoted_tag(file.sha256, "");
        entry.gzip_etag = quoted_tag(file.sha256, "-gz");
        entry.headers = headers;
        // Copies the entry for the folder itself, which must happen before the next line moves it
        // away.
        if (file.name == "index.html") add(std::string(prefix), entry);
        add(std::string(prefix) + std::string(file.name), std::move(entry));
    }
    Entry redirect;
    redirect.location = std::string(prefix);
    // For the prefix "/app/" the redirect is stored under "/app". Its file stays null, which is
    // how answer() recognises it.
    add(std::string(prefix.substr(0, prefix.size() - 1)), std::move(redirect));
}

void StaticFiles::add(std::string path, Entry entry) {
    // The path is copied into the map, not moved, so the message can still name it when the
    // insertion is refused.
    if (!entries_.emplace(path, std::move(entry)).second)
        throw Error("EStaticFiles", "An embedded path is served twice: " + path);
}

void StaticFiles::answer(const Request& request, Response& response,
                         std::string_view server_name) const {
    const auto found = entries_.find(request.path);
    // An unknown path leaves the response untouched.
    if (found == entries_.end()) return;
    const Entry& entry = found->second;
    // Tested before the redirect, so a POST to the folder without its slash gets 405, not 308.
    if (request.method != "GET" && request.method != "HEAD") {
        render_engine_error(response, request, 405, "EMVCException", "Method Not Allowed",
                            server_name);
        response.headers.set("Allow", "GET, HEAD");
        return;
    }
    if (entry.file == nullptr) {
        // 308 keeps the method, and a relative page needs the folder's "/" to
        // resolve its own files.
        response.status = 308;
        // The query is carried over: "/app?x=1" is sent to "/app/?x=1".
        response.headers.set("Location", entry.location + std::string(query_of(request.target)));
        return;
    }
    const EmbeddedFile& file = *entry.file;
    const bool gzip = !file.gzip.empty() &&
                      choose_encoding(request.headers.get("Accept-Encoding")) == Encoding::Gzip;
    // The two forms differ in their bytes and so carry different tags; the comparison below must
    // use the tag of the form chosen here.
    const std::string& etag = gzip ? entry.gzip_etag : entry.etag;

    response.headers.set("Content-Type", entry.content_type);
    response.headers.set("ETag", etag);
    // Each use asks again, with the tag: an upgraded server's files are never
    // shown stale, and an unchanged file costs a 304 with no body.
    response.headers.set("Cache-Control", "no-cache");
    response.headers.set("X-Content-Type-Options", "nosniff");
    // Set even when the plain form is sent, so that a shared cache does not give one client's form
    // to another with different encodings.
    if (!file.gzip.empty()) response.headers.set("Vary", "Accept-Encoding");
    // Placed before the 304 test, so that an unchanged file carries these headers as well.
    for (const auto& [name, value] : entry.headers.fields()) response.headers.set(name, value);

    if (etag_matches(request.headers.get("If-None-Match"), etag)) {
        response.status = 304;
        // A 304 has no body for the type to describe; the tag and the caching headers stay.
        response.headers.remove("Content-Type");
        return;
    }
    if (gzip) {
        response.headers.set("Content-Encoding", "gzip");
        response.body = std::string(file.gzip);
    } else {
        response.body = std::string(file.bytes);
    }
}

}  // namespace dz::web
