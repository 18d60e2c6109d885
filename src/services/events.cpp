/*
 * Carries changes from committed writes to the streams of the devices. On the way out, a write
 * names its tables to the Announcements on its fiber, committed() moves them to the shared Outbox,
 * and the Feed's store listener empties that into notification payloads. On the way in, the
 * listeners hand payloads to Hub::deliver, which checks them and appends events to a bounded ring;
 * a stream calls resume() for its starting point and then wait() for batch after batch. Outbox and
 * Hub each guard their state with a mutex of their own. Without a Feed no sender is set and tables
 * are not queued.
 */
#include "services/events.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "common/incident.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "data/UPoolConnection.hpp"
#include "data/local_store.hpp"
#include "data/pg_listen.hpp"
#include "services/print_journal.hpp"

namespace dz::services::events {

namespace {

constexpr std::size_t kTokenSize = 16;
constexpr std::size_t kBatch = 1024;

// Tokens need only differ, not be secret: a generator of the thread's own,
// seeded once from the kernel (splitmix64).
std::string new_token() {
    thread_local std::uint64_t state = [] {
        std::uint64_t seed = 0;
        secure_random(&seed, sizeof seed);
        return seed;
    }();
    // The odd step takes the state through all 2^64 values before one comes again, and the mixing
    // below is reversible, so a thread does not repeat a token before then.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::string token;
    append_hex(token, z, static_cast<int>(kTokenSize));
    return token;
}

bool is_token(std::string_view text) noexcept {
    return text.size() == kTokenSize &&
           std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// A table's event as take_announcements() writes it, {"codmesa":12}: taken as it is.
bool is_table_data(std::string_view data) noexcept {
    constexpr std::string_view kHead = "{\"codmesa\":";
    if (!data.starts_with(kHead) || !data.ends_with('}')) return false;
    // The length cannot wrap below zero: kHead ends in ':' and data in '}', so data is at least
    // one character longer than kHead.
    const std::string_view digits = data.substr(kHead.size(), data.size() - kHead.size() - 1);
    // Ten digits are enough for the largest int32, 2147483647. Other forms, such as a negative
    // number or text with spaces, are left to the JSON parser in deliver().
    return !digits.empty() && digits.size() <= 10 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// deliver() copies the kind unescaped into the "event:" line of the block, so letters alone are
// let through: a line break there would split the event.
bool is_kind(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::array<metrics::Counter, kKinds>& delivered_counters() {
    static std::array<metrics::Counter, kKinds> counters{};
    return counters;
}

// The tables committed writes named, for the store's listener to announce.
struct Outbox {
    std::mutex mutex;
    std::vector<std::int32_t> tables;  // tables written, each once, in order
    data::Listener* sender = nullptr;  // the Feed's store listener
    bool overflowed = false;           // said once in the log

    // Call it with mutex held. The flag keeps the log to one line per overflow;
    // take_announcements() clears it, so a later overflow is logged again.
    [[nodiscard]] bool full() {
        if (tables.size() < 10000) return false;
        if (!std::exchange(overflowed, true))
            log_error(
                "[EStoreError] Changes not announced to the devices: the store has not "
                "taken them for too long (they see them at their next refresh)");
        return true;
    }
};

Outbox& outbox() {
    static Outbox instance;
    return instance;
}

// The write's announcements on its fiber (fiber::local_slot 1).
constexpr std::size_t kAnnouncementSlot = 1;

std::size_t kind_slot(std::string_view kind) noexcept {
    // The last slot is left out of the search because it collects every kind without a name of its
    // own.
    for (std::size_t i = 0; i + 1 < kKinds; ++i)
        if (kind == kind_name(i)) return i;
    return kKinds - 1;
}

}  // namespace

std::string_view kind_name(std::size_t kind) noexcept {
    static constexpr std::array<std::string_view, kKinds> kNames{kMesa, kTicket, kImpressora,
                                                                 "outro"};
    return kind < kKinds ? kNames[kind] : std::string_view{};
}

std::uint64_t delivered(std::size_t kind) noexcept {
    return kind < kKinds ? metrics::read(delivered_counters()[kind]) : 0;
}

const std::string& local_channel() {
    // Fixed at the first call. The name has 15 + 1 + 16 = 32 characters, within the 63 PostgreSQL
    // allows for a channel.
    static const std::string channel =
        std::string(kChannel) + "_" + journal::digest(journal::store_key()).substr(0, 16);
    return channel;
}

// The closing blank is part of the format: deliver() ends the kind there and takes the rest as
// data. Without it a payload is dropped, unless its kind is kInicio.
std::string payload_head(std::string_view kind) {
    std::string out = new_token();
    out.push_back(' ');
    out.append(kind).push_back(' ');
    return out;
}

std::string payload(std::string_view kind, std::string_view data) {
    return payload_head(kind).append(data);
}

void announce_local(std::string_view kind, std::string_view data) noexcept {
    namespace local_store = data::local_store;
    try {
        // With no local database ready the event is dropped without a line in the log; only an
        // exception is reported.
        if (!local_store::ready()) return;
        (void)local_store::read(
            "select pg_notify(:canal, :aviso)",
            data::Params().set("canal", local_channel()).set("aviso", payload(kind, data)),
            std::chrono::milliseconds(1000));
    } catch (const std::exception& e) {
        log_error(failure_line(e) + " (a " + std::string(kind) +
                  " event was not announced to the devices)");
    }
}

namespace {

// A table's announcement: the table's number alone until it is sent.
void announce_table(std::int32_t codmesa) noexcept {
    try {
        Outbox& box = outbox();
        std::lock_guard lock(box.mutex);
        if (box.sender == nullptr) return;
        // Looked up before full(), so a table that is already waiting is not taken for an
        // overflow.
        if (std::find(box.tables.begin(), box.tables.end(), codmesa) != box.tables.end()) return;
        if (box.full()) return;
        // Only the first table into an empty box needs to wake the sender: later ones join the
        // same list, which take_announcements() takes whole under this mutex.
        const bool first = box.tables.empty();
        box.tables.push_back(codmesa);
        // Called with the mutex held, since ~Feed clears sender under it: the listener cannot be
        // destroyed during the call.
        if (first) box.sender->wake();
    } catch (const std::exception&) {
        // Out of memory: the devices see it at their next refresh.
    }
}

}  // namespace

std::vector<std::string> detail::take_announcements(std::size_t limit) {
    std::vector<std::int32_t> tables;
    {
        Outbox& box = outbox();
        std::lock_guard lock(box.mutex);
        // Swapped out under the lock and formatted after it, so writers wait only for the swap. A
        // table written again from here on finds the box empty, is queued anew and wakes the
        // sender.
        tables.swap(box.tables);
        box.overflowed = false;
    }
    std::vector<std::string> payloads;
    const auto add = [&](std::string line) {
        // The 1 is the line break between events. The line for table 12 has 36 characters, so 213
        // such lines make 36 + 212 * 37 = 7880 and fit in 7900, while one more starts a new
        // payload. A single line above the limit still gets a payload of its own. PostgreSQL's
        // default bound is just under 8000 bytes.
        if (!payloads.empty() && payloads.back().size() + 1 + line.size() <= limit) {
            payloads.back().append("\n").append(line);
        } else {
            payloads.push_back(std::move(line));
        }
    };
    for (const std::int32_t codmesa : tables)
        add(payload(kMesa, "{\"codmesa\":" + std::to_string(codmesa) + "}"));
    return payloads;
}

// Saves the enclosing object of the same fiber, if there is one, for the destructor to put back.
// Nested ones must therefore end in reverse order, on the fiber they began on.
Announcements::Announcements() noexcept
    : previous_(std::exchange(fiber::local_slot(kAnnouncementSlot), this)) {}

// Tables that were never passed on by committed() vanish with the object, which is how a
// rolled-back write announces nothing.
Announcements::~Announcements() { fiber::local_slot(kAnnouncementSlot) = previous_; }

void Announcements::table(std::int32_t codmesa) {
    auto* current = static_cast<Announcements*>(fiber::local_slot(kAnnouncementSlot));
    if (current == nullptr) return;
    // The search ends at count_, not at the end of the array: the unused elements start as zeros,
    // and table 0 would otherwise seem to be named already.
    const auto named = current->tables_.begin() + static_cast<std::ptrdiff_t>(current->count_);
    if (std::find(current->tables_.begin(), named, codmesa) != named ||
        std::find(current->more_.begin(), current->more_.end(), codmesa) != current->more_.end())
        return;
    if (current->count_ < current->tables_.size()) {
        current->tables_[current->count_++] = codmesa;
    } else {
        current->more_.push_back(codmesa);
    }
}

void Announcements::committed() noexcept {
    for (std::size_t i = 0; i < count_; ++i) announce_table(tables_[i]);
    for (const std::int32_t codmesa : more_) announce_table(codmesa);
    // Emptied so that a second call announces only the tables named since the first.
    count_ = 0;
    more_.clear();
}

Hub& hub() {
    static Hub instance;
    return instance;
}

void Hub::append(Event event) {
    {
        std::lock_guard lock(mutex_);
        // Numbered under the same lock that adds it to the ring, so seqs follow one another
        // without holes and an event's index is its seq minus first_seq_.
        event.seq = next_seq();
        auto shared = std::make_shared<const Event>(std::move(event));
        if (!shared->block.empty()) {
            // Keyed by a view of the latest event's own block: the earlier
            // one's may go with it from the ring.
            if (const auto at = latest_.find(shared->block); at != latest_.end()) {
                // Links the earlier event to this one for wait() to skip. With first_seq_ 3 and
                // the same block at seqs 5 and 9, next_same_[2] becomes 9. The index is valid
                // because events leaving the ring also leave latest_.
                next_same_[at->second - first_seq_] = shared->seq;
                latest_.erase(at);
            }
            latest_.emplace(shared->block, shared->seq);
        }
        ring_.push_back(std::move(shared));
        next_same_.push_back(0);
        if (ring_.size() > kept_) {
            const Event& oldest = *ring_.front();
            if (!oldest.block.empty()) {
                // If a newer event has the same block, the entry is that event's and must stay.
                // Otherwise it has to go before pop_front(), which may free the text its key
                // views.
                const auto at = latest_.find(oldest.block);
                if (at != latest_.end() && at->second == oldest.seq) latest_.erase(at);
            }
            ring_.pop_front();
            next_same_.pop_front();
            // Moves with pop_front(), or every index computed from a seq would be off by one.
            ++first_seq_;
        }
        arrived_.notify_all();
    }
}

void Hub::deliver(Source source, std::string_view payload) {
    // Several events travel in one notification, a line each.
    for (auto end = payload.find('\n'); end != std::string_view::npos; end = payload.find('\n')) {
        // The part passed on has no line break, so the recursion goes one level deep; the last
        // line is handled below.
        deliver(source, payload.substr(0, end));
        payload.remove_prefix(end + 1);
    }
    const auto first_blank = payload.find(' ');
    const std::string_view token = payload.substr(0, first_blank);
    if (first_blank == std::string_view::npos || !is_token(token)) return;
    payload.remove_prefix(first_blank + 1);
    const auto second_blank = payload.find(' ');
    const std::string_view kind = payload.substr(0, second_blank);
    if (!is_kind(kind)) return;
    Event event;
    event.source = source;
    event.token = std::string(token);
    event.kind = std::string(kind);
    // A kInicio event keeps its token but has no block and is not counted. It gives resume() a
    // known point of the source even before the first change arrives.
    if (kind != kInicio) {
        if (second_blank == std::string_view::npos) return;
        std::string data;
        const std::string_view text = payload.substr(second_blank + 1);
        if (kind == kMesa && is_table_data(text)) {
            data = std::string(text);
        } else {
            try {
                // Compact, whatever the statement that made it wrote
                // (PostgreSQL's json text spaces its members).
                const boost::json::value value = boost::json::parse(text);
                if (!value.is_object()) return;
                data = boost::json::serialize(value);
            } catch (const std::exception&) {
                return;
            }
        }
        // This is the text of a server-sent event, ended by an empty line. Serialized JSON escapes
        // line breaks inside strings, so data fits on its one line.
        event.block.append("event: ").append(kind).append("\ndata: ").append(data).append("\n\n");
        metrics::add(delivered_counters()[kind_slot(kind)]);
    }
    append(std::move(event));
}

void Hub::lost(Source source) {
    {
        // One gap is enough until the listener is back (its marker follows).
        std::lock_guard lock(mutex_);
        // Looks at the newest event of this source alone, so events of the other source arriving
        // in between do not bring a second marker.
        const auto last = std::find_if(ring_.rbegin(), ring_.rend(),
                                       [source](const EventPtr& e) { return e->source == source; });
        if (last != ring_.rend() && (*last)->kind == kLacuna) return;
    }
    // The lock has ended with the block above, as it must: append() takes the same mutex, which is
    // not recursive.
    Event event;
    event.source = source;
    event.kind = std::string(kLacuna);
    append(std::move(event));
}

// Without an id the stream starts at the next event. With an id whose tokens can both be placed in
// the ring, it starts after the earlier of them. In all other cases reload is set and the start
// stays at now, with the newest tokens as its id.
Start Hub::resume(std::string_view last_event_id) const {
    std::lock_guard lock(mutex_);
    Start start;
    start.from = next_seq();
    start.seen_store = start.seen_local = start.from - 1;
    // The id of now: the newest token of each source.
    bool store_named = false;
    bool local_named = false;
    for (auto it = ring_.rbegin(); it != ring_.rend() && !(store_named && local_named); ++it) {
        const Event& e = **it;
        if (e.token.empty()) continue;
        bool& named = e.source == Source::store ? store_named : local_named;
        if (named) continue;
        named = true;
        (e.source == Source::store ? start.store_token : start.local_token) = e.token;
    }
    if (last_event_id.empty()) return start;

    const auto dot = last_event_id.find('.');
    // An id without a dot leaves the second token empty, which fails is_token() below and ends in
    // a reload.
    const std::string_view tokens[2] = {
        last_event_id.substr(0, dot),
        dot == std::string_view::npos ? std::string_view{} : last_event_id.substr(dot + 1)};
    // Where each source's token is, as a seq; 0 when the device saw none of
    // that source and this instance has none either (nothing missed).
    std::uint64_t seen[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
        const Source source = s == 0 ? Source::store : Source::local;
        const bool any = std::any_of(ring_.begin(), ring_.end(),
                                     [&](const EventPtr& e) { return e->source == source; });
        // The dash stands for a source of which no event had been seen. If the ring now holds one,
        // what came before it is uncertain, so the device reloads.
        if (tokens[s] == "-") {
            if (any) start.reload = true;
            continue;
        }
        const auto at = std::find_if(ring_.begin(), ring_.end(), [&](const EventPtr& e) {
            return e->source == source && e->token == tokens[s];
        });
        // A token may be absent because its event has left the ring or never reached this
        // instance. The is_token() test matters too: an empty token would match a kLacuna event,
        // which has none.
        if (!is_token(tokens[s]) || at == ring_.end()) {
            start.reload = true;
            continue;
        }
        // A gap after it: this instance does not know all that followed.
        if (std::any_of(at, ring_.end(), [&](const EventPtr& e) {
                return e->source == source && e->kind == kLacuna;
            }))
            start.reload = true;
        seen[s] = (*at)->seq;
    }
    if (start.reload) return start;
    start.seen_store = seen[0];
    start.seen_local = seen[1];
    // A source at 0 sets no limit. With the store seen up to 12 and the local database up to 7,
    // from is 8, and seen_store tells that the store's events from 8 to 12 were already sent.
    start.from =
        std::min(seen[0] == 0 ? start.from : seen[0] + 1, seen[1] == 0 ? start.from : seen[1] + 1);
    // Back to the tokens the device sent, because the events after them are still to be delivered.
    start.store_token = std::string(tokens[0]);
    start.local_token = std::string(tokens[1]);
    return start;
}

Hub::Batch Hub::wait(std::uint64_t from, fiber::Condition::Clock::time_point deadline,
                     const std::atomic<bool>& interrupted) {
    std::unique_lock lock(mutex_);
    // Checked again after every wake-up, which may be spurious or come from wake(). At the
    // deadline the batch may be empty, and next then equals from.
    while (next_seq() <= from && !interrupted.load()) {
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    Batch batch;
    // These events have already left the ring. The batch goes on from the oldest one kept, and
    // behind tells the caller of the hole.
    if (from < first_seq_) {
        batch.behind = true;
        from = first_seq_;
    }
    const std::uint64_t end = std::min(next_seq(), from + kBatch);
    for (std::uint64_t seq = from; seq < end; ++seq) {
        const std::uint64_t same = next_same_[seq - first_seq_];
        // An event is skipped only if its repeat is in this same batch. With equal blocks at 5 and
        // 9, a batch from 5 that ends before 9 sends 5; one that includes 9 sends 9 alone.
        if (same == 0 || same >= end) batch.events.push_back(ring_[seq - first_seq_]);
    }
    // If from lies beyond the newest event, end is the smaller, and max keeps the stream from
    // being moved back.
    batch.next = std::max(end, from);
    return batch;
}

void Hub::wake() {
    // Set the interrupted flag before calling. The lock keeps the notification from falling
    // between a waiter's test of the flag and the start of its wait, where it would be missed.
    std::lock_guard lock(mutex_);
    arrived_.notify_all();
}

Feed::Feed() {
    const auto listen = [](std::string_view definition, std::string channel, Source source,
                           const std::string& what,
                           std::function<std::vector<std::string>()> outgoing) {
        // Shared by the two callbacks below: a failure with an unchanged cause is logged once, and
        // the return is logged only after a failure.
        auto last_cause = std::make_shared<std::string>();
        data::Listener::Callbacks callbacks;
        callbacks.listening = [source, last_cause, what] {
            hub().listening[static_cast<std::size_t>(source)].store(true);
            if (!last_cause->empty()) log_error("Listening again for changes on the " + what);
            last_cause->clear();
            return payload_head(kInicio);
        };
        callbacks.notified = [source](std::string_view text) { hub().deliver(source, text); };
        callbacks.outgoing = std::move(outgoing);
        callbacks.lost = [source, last_cause, what](const std::string& cause) {
            hub().listening[static_cast<std::size_t>(source)].store(false);
            // Called for repeated failures too; lost() itself keeps a source to one marker per
            // gap.
            hub().lost(source);
            if (cause == *last_cause) return;
            *last_cause = cause;
            log_error("[EStoreError] Not listening for changes on the " + what + ": " + cause +
                      " (the devices are told to read again once it is back)");
        };
        return std::make_unique<data::Listener>(std::string(definition), std::move(channel),
                                                std::move(callbacks));
    };
    store_ = listen(data::kConexaoLumbraEstoque, std::string(kChannel), Source::store, "store",
                    [] { return detail::take_announcements(); });
    {
        std::lock_guard lock(outbox().mutex);
        // Set once the listener exists; from here on announce_table() queues tables and wakes it.
        outbox().sender = store_.get();
    }
    if (data::local_store::configured()) {
        // No outgoing callback: local events are sent by pg_notify in SQL statements, not through
        // the Outbox.
        local_ = listen(data::kConexaoDbTirvelLoc, local_channel(), Source::local, "local database",
                        nullptr);
    }
}

Feed::~Feed() {
    // This body runs before store_ is destroyed, so once sender is cleared under the lock no write
    // can wake a listener that is gone.
    std::lock_guard lock(outbox().mutex);
    outbox().sender = nullptr;
    outbox().tables.clear();
}

}  // namespace dz::services::events
