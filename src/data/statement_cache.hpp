#pragma once
// The statements prepared on one physical connection, so the store parses and
// plans each statement text once per connection instead of once per call. It
// lives in the PhysicalConnection and dies with it: a dropped connection takes
// its prepared statements along, on both sides.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dz::data::detail {

class StatementCache {
  public:
    // The key of a statement: its rewritten text and its parameter type OIDs
    // (the same text bound with other types is another prepared statement).
    static std::string key(std::string_view text, const std::vector<unsigned>& types);

    // The name the statement was prepared under, marking it most recently used;
    // nothing when it is not prepared here.
    const std::string* find(const std::string& key);

    struct Added {
        std::string name;                  // prepare the statement under this name
        std::optional<std::string> evict;  // DEALLOCATE this one first (least recently used)
    };
    // Makes room for a new statement (at most capacity kept) and names it:
    // "dz", a number of this connection's, "_" and a 64-bit hash of the key
    // ("dz1_9f0c..."). The hash keeps a name from ever meaning another text in
    // another session: behind a pooler that hands each transaction to any
    // store connection, a name reaching a session where another client
    // prepared a different statement under the same number fails loudly
    // instead of running that statement. The entry is only remembered once
    // confirm() says the store prepared it.
    Added add(const std::string& key, std::size_t capacity);
    void confirm(const std::string& key, std::string name);
    // Forgets a statement whose plan the store no longer accepts.
    void erase(const std::string& key);
    // Names forgotten while they could not be deallocated (inside a failed
    // transaction); the next chance to talk to the store takes them.
    void defer_deallocate(std::string name) { pending_.push_back(std::move(name)); }
    std::vector<std::string> take_pending() { return std::exchange(pending_, {}); }

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

  private:
    struct Entry {
        std::string key;
        std::string name;
    };
    std::uint64_t counter_ = 0;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
    std::vector<std::string> pending_;
};

}  // namespace dz::data::detail
