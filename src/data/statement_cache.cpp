/*
 * Remembers prepared statement names in a recency-ordered list, with a map from key to list node
 * for lookup. A caller builds a key, tries find(), and on a miss takes a name from add(), prepares
 * the statement and calls confirm(), which alone inserts an entry. An evicted entry is already
 * forgotten when add() returns.
 */
#include "data/statement_cache.hpp"

#include <cstdio>

namespace dz::data::detail {

std::string StatementCache::key(std::string_view text, const std::vector<unsigned>& types) {
    std::string k(text);
    // A NUL never occurs in a statement text, so the type list cannot be
    // mistaken for part of it.
    k.push_back('\0');
    for (const unsigned oid : types) {
        k += std::to_string(oid);
        k.push_back(',');
    }
    return k;
}

const std::string* StatementCache::find(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // Splicing relinks the node without copying it, so the iterators held in entries_ stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->name;
}

namespace {

// FNV-1a, 64 bits: the same for a text in every build and process.
std::uint64_t text_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

StatementCache::Added StatementCache::add(const std::string& key, std::size_t capacity) {
    Added added;
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(text_hash(key)));
    added.name = "dz" + std::to_string(++counter_);
    added.name += '_';
    added.name += tag;
    if (entries_.size() >= capacity && !lru_.empty()) {
        // Only the name is moved out; the key must stay intact in the node until the map entry is
        // erased with it.
        added.evict = std::move(lru_.back().name);
        entries_.erase(lru_.back().key);
        lru_.pop_back();
    }
    return added;
}

void StatementCache::confirm(const std::string& key, std::string name) {
    // A key confirmed twice drops its old node first; otherwise emplace() would keep the old
    // iterator and lru_ would hold two nodes.
    if (entries_.count(key) != 0) erase(key);
    lru_.push_front(Entry{key, std::move(name)});
    entries_.emplace(key, lru_.begin());
}

void StatementCache::erase(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    lru_.erase(it->second);
    entries_.erase(it);
}

}  // namespace dz::data::detail
