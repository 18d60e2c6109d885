/*
 * Rewrites ":name" placeholders in a statement to numbered "$n" ones and remembers the result per
 * text. rewrite_named_params scans once from left to right; at each position one branch recognises
 * a comment, a quoted stretch, a cast or a name, and moves the index past it, so colons inside
 * skipped stretches are never looked at. rewritten puts a cache shared by all threads in front of
 * that scan and hands out immutable results.
 */
#include "data/named_params.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/text.hpp"

namespace dz::data::detail {
namespace {

// Bytes from 0x80 up count as letters, so the bytes of a UTF-8 letter stay part of an identifier
// or dollar-quote tag.
bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
// Narrower than is_ident_char: a parameter name ends at "$" and at non-ASCII bytes.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
}

// Lets the cache be searched with the caller's string_view, without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace

// "SELECT :a, :B, :A" becomes "SELECT $1, $2, $1" with names {"a", "b"}.
RewrittenSql rewrite_named_params(std::string_view sql) {
    RewrittenSql out;
    out.text.reserve(sql.size() + 8);
    const std::size_t n = sql.size();
    std::size_t i = 0;
    // Appends everything from i up to end unchanged and moves i there; text before i is already in
    // the output.
    auto copy_to = [&](std::size_t end) {
        out.text.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < n) {
        const char c = sql[i];
        const char next = i + 1 < n ? sql[i + 1] : '\0';
        if (c == '-' && next == '-') {
            const std::size_t end = sql.find('\n', i);
            copy_to(end == std::string_view::npos ? n : end);
        } else if (c == '/' && next == '*') {
            // Block comments nest in PostgreSQL.
            std::size_t j = i + 2;
            int depth = 1;
            while (j < n && depth > 0) {
                if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
                    --depth;
                    j += 2;
                } else {
                    ++j;
                }
            }
            copy_to(j);
        } else if (c == '\'') {
            // E'...' takes backslash escapes; plain strings only the doubled quote.
            const bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                 (i < 2 || !is_ident_char(sql[i - 2]));
            std::size_t j = i + 1;
            while (j < n) {
                if (escapes && sql[j] == '\\') {
                    j += 2;
                } else if (sql[j] == '\'') {
                    if (j + 1 < n && sql[j + 1] == '\'') {
                        j += 2;
                    } else {
                        ++j;
                        break;
                    }
                } else {
                    ++j;
                }
            }
            // A backslash as the very last character pushes j one past the end, hence the clamp.
            copy_to(j > n ? n : j);
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < n) {
                if (sql[j] == '"') {
                    if (j + 1 < n && sql[j + 1] == '"') {
                        j += 2;
                    } else {
                        ++j;
                        break;
                    }
                } else {
                    ++j;
                }
            }
            copy_to(j);
        } else if (c == '$' && (i == 0 || !is_ident_char(sql[i - 1]))) {
            // $tag$ ... $tag$ (tag may be empty); "$1" is a positional parameter.
            std::size_t j = i + 1;
            // A tag cannot start with a digit, so for "$1" j stays on the digit and the test for a
            // closing "$" fails.
            if (j < n && is_ident_start(sql[j])) {
                while (j < n && is_ident_char(sql[j]) && sql[j] != '$') ++j;
            }
            if (j < n && sql[j] == '$') {
                const std::string_view tag = sql.substr(i, j - i + 1);
                // The search starts behind the opening tag and compares the whole tag, so "$a$ x
                // $b$ y $a$" closes at the second "$a$".
                const std::size_t close = sql.find(tag, j + 1);
                copy_to(close == std::string_view::npos ? n : close + tag.size());
            } else {
                // Only the "$" is copied here; the digits of "$1" follow through the last branch.
                copy_to(i + 1);
            }
        } else if (c == ':' && next == ':') {
            // Both colons go together; otherwise the second one in "x::int" would start a
            // parameter named "int".
            copy_to(i + 2);
        } else if (c == ':' && is_ident_start(next) && static_cast<unsigned char>(next) < 0x80) {
            std::size_t j = i + 1;
            while (j < n && is_name_char(sql[j])) ++j;
            std::string name = to_lower(sql.substr(i + 1, j - i - 1));
            // A linear search is enough for the few names of a statement, and the position found
            // gives the number: index 0 is "$1".
            std::size_t index = 0;
            while (index < out.names.size() && out.names[index] != name) ++index;
            if (index == out.names.size()) out.names.push_back(std::move(name));
            out.text += '$';
            out.text += std::to_string(index + 1);
            i = j;
        } else {
            out.text += c;
            ++i;
        }
    }
    return out;
}

std::shared_ptr<const RewrittenSql> rewritten(std::string_view sql) {
    // Statement texts are constants of the services, so the cache stays small;
    // the cap only guards against a caller that builds texts on the fly.
    constexpr std::size_t kMaxEntries = 4096;
    static std::shared_mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const RewrittenSql>, TextHash,
                              std::equal_to<>>
        cache;
    {
        std::shared_lock lock(mutex);
        if (auto it = cache.find(sql); it != cache.end()) return it->second;
    }
    // Rewritten without a lock held, so two threads may do the same text at once; emplace keeps
    // the first entry and the later thread returns its own equal one.
    auto entry = std::make_shared<const RewrittenSql>(rewrite_named_params(sql));
    std::unique_lock lock(mutex);
    // Entries already handed out survive the clearing, because callers share their ownership.
    if (cache.size() >= kMaxEntries) cache.clear();
    cache.emplace(std::string(sql), entry);
    return entry;
}

}  // namespace dz::data::detail
