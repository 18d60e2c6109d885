#pragma once
// Files compiled into the executable (cmake/EmbedFiles.cmake), answered by
// exact path outside /api before routing and authentication: they need no
// credentials and no store, so the connection's own thread answers them. The
// table is filled before the server starts and only read afterwards, so a
// lookup takes no lock.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace dz::web {

// One file as the build embeds it.
struct EmbeddedFile {
    std::string_view name;    // below the folder it is served from: "index.html"
    std::string_view bytes;   // the file as it is
    std::string_view sha256;  // of bytes, lower-case hex
    std::string_view gzip;    // the same bytes gzip-compressed at build time; empty when that
                              // would not pay
};

// The Content-Type of a file name, by its extension; application/octet-stream
// for an unknown one.
[[nodiscard]] std::string_view content_type_of(std::string_view name) noexcept;

// Whether an If-None-Match value names this entity tag ("*", or one of its
// comma-separated tags, weak ones included).
[[nodiscard]] bool etag_matches(std::string_view if_none_match, std::string_view etag) noexcept;

class StaticFiles {
  public:
    // Serves each file at prefix + name. "index.html" also answers the prefix
    // itself, and the prefix without its last "/" redirects there (308). Every
    // answer of these files carries `headers` besides the standard ones. The
    // files must outlive the table (the build's tables are static).
    // Throws dz::Error for a prefix that does not start and end with "/", one
    // under /api, or a path already served.
    void mount(std::string_view prefix, std::span<const EmbeddedFile> files,
               const Headers& headers = {});

    // Whether answer() answers this (percent-decoded) path.
    [[nodiscard]] bool serves(std::string_view path) const {
        return !entries_.empty() && entries_.find(path) != entries_.end();
    }

    // The answer for a path that serves() takes: the file to GET and HEAD (its
    // gzip form when the client takes gzip), 304 when If-None-Match names its
    // tag, the redirect, or 405 with Allow for any other method.
    void answer(const Request& request, Response& response, std::string_view server_name) const;

  private:
    struct Entry {
        const EmbeddedFile* file = nullptr;  // nullptr: a redirect to location
        std::string location;
        std::string content_type;
        std::string etag;       // of the bytes as they are
        std::string gzip_etag;  // of the gzip form
        Headers headers;
    };
    void add(std::string path, Entry entry);

    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace dz::web
