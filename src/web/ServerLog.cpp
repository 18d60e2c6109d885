#include "web/ServerLog.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"

// How an entry travels: the logging thread escapes it and copies it, with its
// times, into a ring of its own (no lock, no line shared with other threads);
// one writer thread takes the entries of every ring, oldest first, formats
// them with spdlog's pattern and writes them to the rotating file. The writer
// is woken when a ring fills past a quarter, by an error, a flush or a full
// ring, and otherwise looks every kIdleWake.

namespace dz::web::log {

namespace {

constexpr std::size_t kMaxFileBytes = std::size_t{10} * 1024 * 1024;
constexpr std::size_t kMaxFiles = 5;
constexpr std::string_view kLoggerName = "dmvcframework";

// Per logging thread: some 700 request entries, tens of milliseconds at peak.
constexpr std::size_t kRingBytes = std::size_t{64} * 1024;
constexpr std::size_t kRingMask = kRingBytes - 1;
static_assert((kRingBytes & kRingMask) == 0);
constexpr std::size_t kWakeFill = kRingBytes / 4;
// Longer texts travel as a pointer to a copy of their own.
constexpr std::size_t kLargestInline = kRingBytes / 8;

// Whoever watches the file sees each entry within this, quiet hours included.
constexpr auto kIdleWake = std::chrono::milliseconds(100);
// A full ring means the file is behind: the entry waits this long for room,
// then is dropped and counted, so a stalled disk never holds a request longer.
constexpr auto kFullWait = std::chrono::milliseconds(10);
// An error entry waits this long to be in the file (and so survive a crash
// right after it); beyond it the request goes on and the entry follows.
constexpr auto kErrorWait = std::chrono::milliseconds(250);
// log::flush() gives up after this on a disk that does not answer.
constexpr auto kFlushWait = std::chrono::seconds(5);
// Rounds of one drain before the writer flushes the file and answers waiters.
constexpr int kRoundsPerDrain = 4;

using Steady = std::chrono::steady_clock;

enum class Kind : std::uint8_t { text, boxed, skip };

// The head of each record in a ring; the text (or, boxed, the address of a
// std::string) follows. Records are 8-byte aligned and never wrap: a skip
// record fills the end of the buffer when the next does not fit there.
struct RecordHead {
    std::uint32_t size;  // of the whole record
    Kind kind;
    std::uint8_t level;
    std::uint16_t length;    // of the text, when it is inline
    std::int64_t steady_ns;  // the order entries are written in
    std::int64_t system_ns;  // the time the entry shows
};
static_assert(sizeof(RecordHead) == 24);
static_assert(kLargestInline <= UINT16_MAX);
// A skip record has its size and kind only: the end of the buffer may hold
// no more.
constexpr std::size_t kSkipBytes = 8;
static_assert(offsetof(RecordHead, steady_ns) == kSkipBytes);

constexpr std::size_t kAddressBytes = sizeof(void*);

constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// One logging thread's entries. The thread alone writes the records and
// `head`; the writer (whoever holds the sink's mutex) alone reads them and
// moves `tail` and `flushed`.
struct Ring {
    explicit Ring(std::size_t id) : thread_id(id) {}

    const std::size_t thread_id;
    const std::unique_ptr<std::byte[]> bytes =
        std::make_unique_for_overwrite<std::byte[]>(kRingBytes);

    // The producer's line.
    alignas(64) std::atomic<std::uint64_t> head{0};
    std::uint64_t seen_tail = 0;         // the tail as last read
    std::uint64_t woke_at = UINT64_MAX;  // the tail when the writer was last woken
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<bool> waiting{false};  // for `flushed`: signal `progress`
    std::atomic<bool> closed{false};   // its thread has ended

    // The writer's line.
    alignas(64) std::atomic<std::uint64_t> tail{0};
    std::atomic<std::uint64_t> flushed{0};  // written and flushed up to here

    std::mutex progress_mutex;
    std::condition_variable progress;
};

// This thread's ring; the flag is set once the thread's ring is closed, when
// the thread is ending (its later entries are written directly).
constinit thread_local bool thread_ending = false;
struct RingOwner {
    Ring* ring = nullptr;
    RingOwner() = default;
    RingOwner(const RingOwner&) = delete;
    RingOwner& operator=(const RingOwner&) = delete;
    RingOwner(RingOwner&&) = delete;
    RingOwner& operator=(RingOwner&&) = delete;
    ~RingOwner() {
        thread_ending = true;
        if (ring != nullptr) ring->closed.store(true, std::memory_order_release);
    }
};
thread_local RingOwner ring_owner;

// An empty variable counts as unset. Otherwise the link to the running executable gives the
// folder, so "/opt/app/server" yields "/opt/app"; if the link cannot be read, the working
// directory serves.
std::string resolve_directory() {
    if (const char* dir = std::getenv("DAZAVUD_LOG_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().string();
}

// Names are compared exactly, so "DEBUG" or an unknown word falls back to info.
spdlog::level::level_enum level_from_environment() {
    const char* text = std::getenv("DAZAVUD_LOG_LEVEL");
    if (text == nullptr || *text == '\0') return spdlog::level::info;
    const std::string_view name(text);
    if (name == "debug") return spdlog::level::debug;
    if (name == "warn") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    if (name == "off") return spdlog::level::off;
    return spdlog::level::info;
}

std::int64_t ns_of(std::chrono::nanoseconds d) { return d.count(); }

class Logger {
  public:
    Logger() : level_(level_from_environment()) {
        const auto path = (std::filesystem::path(directory()) / "dazavud.log").string();
        try {
            sink_ = std::make_unique<spdlog::sinks::rotating_file_sink_st>(path, kMaxFileBytes,
                                                                           kMaxFiles);
            sink_->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %l [%n] %v");
        } catch (const spdlog::spdlog_ex&) {
            // A folder we may not write to must not stop the server: log nowhere.
            sink_.reset();
        }
        if (sink_) writer_ = std::thread([this] { write_loop(); });
    }
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    Logger(Logger&&) = delete;
    Logger& operator=(Logger&&) = delete;
    ~Logger() = default;

    [[nodiscard]] bool enabled(spdlog::level::level_enum level) const noexcept {
        return sink_ != nullptr && level_ != spdlog::level::off && level >= level_;
    }

    void write(spdlog::level::level_enum level, std::string_view text);
    void flush();
    // At exit: writes what is left and ends the writer; later entries are
    // written directly.
    void stop();

  private:
    Ring* own_ring();
    bool push(Ring& ring, const RecordHead& head, std::string_view text);
    void wake_writer();
    void wait_flushed(Ring& ring, std::uint64_t position, Steady::time_point deadline);
    void write_loop();
    void write_directly(spdlog::level::level_enum level, std::string_view text);

    // The writer's side, under sink_mutex_.
    struct Cursor {
        Ring* ring;
        std::uint64_t at;
        std::uint64_t end;
        RecordHead next;  // valid while at < end
    };
    bool drain_locked();
    void peek(Cursor& cursor) const;
    void emit(std::int64_t system_ns, std::size_t thread_id, spdlog::level::level_enum level,
              std::string_view text);
    void refresh_rings_locked();

    const spdlog::level::level_enum level_;
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> sink_;

    std::mutex sink_mutex_;
    std::vector<Cursor> cursors_;  // one per ring, under sink_mutex_
    std::uint64_t rings_seen_ = 0;

    std::mutex rings_mutex_;
    std::vector<Ring*> rings_;
    std::atomic<std::uint64_t> rings_version_{0};

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool wake_asked_ = false;
    bool stopping_ = false;

    std::mutex flush_mutex_;
    std::condition_variable flushed_;
    std::atomic<std::uint64_t> flush_asked_{0};
    std::uint64_t flush_done_ = 0;  // under flush_mutex_
    std::atomic<bool> writer_ended_{false};

    std::thread writer_;
};

Ring* Logger::own_ring() {
    if (thread_ending) return nullptr;
    RingOwner& owner = ring_owner;
    if (owner.ring == nullptr) {
        owner.ring = new Ring(spdlog::details::os::thread_id());  // freed by the writer
        std::lock_guard lock(rings_mutex_);
        rings_.push_back(owner.ring);
        rings_version_.fetch_add(1, std::memory_order_release);
    }
    return owner.ring;
}

void Logger::wake_writer() {
    {
        std::lock_guard lock(wake_mutex_);
        wake_asked_ = true;
    }
    wake_.notify_one();
}

void Logger::wait_flushed(Ring& ring, std::uint64_t position, Steady::time_point deadline) {
    // The writer stores `flushed` before it reads `waiting`; we the other way
    // round: one of us sees the other.
    ring.waiting.store(true);
    {
        std::unique_lock lock(ring.progress_mutex);
        ring.progress.wait_until(lock, deadline, [&] { return ring.flushed.load() >= position; });
    }
    ring.waiting.store(false, std::memory_order_relaxed);
}

bool Logger::push(Ring& ring, const RecordHead& head_in, std::string_view text) {
    const bool boxed = text.size() > kLargestInline;
    const std::size_t size = align8(sizeof(RecordHead) + (boxed ? kAddressBytes : text.size()));
    std::uint64_t at = ring.head.load(std::memory_order_relaxed);
    const std::size_t room_to_end = kRingBytes - (at & kRingMask);
    const std::size_t skip = room_to_end < size ? room_to_end : 0;
    const std::uint64_t limit = at + skip + size;
    if (limit - ring.seen_tail > kRingBytes) {
        ring.seen_tail = ring.tail.load(std::memory_order_acquire);
        if (limit - ring.seen_tail > kRingBytes) {
            wake_writer();
            wait_flushed(ring, limit - kRingBytes, Steady::now() + kFullWait);
            ring.seen_tail = ring.tail.load(std::memory_order_acquire);
            if (limit - ring.seen_tail > kRingBytes) return false;
        }
    }
    if (skip != 0) {
        RecordHead filler{};
        filler.size = static_cast<std::uint32_t>(skip);
        filler.kind = Kind::skip;
        std::memcpy(ring.bytes.get() + (at & kRingMask), &filler, kSkipBytes);
        at += skip;
    }
    std::byte* const record = ring.bytes.get() + (at & kRingMask);
    RecordHead head = head_in;
    head.size = static_cast<std::uint32_t>(size);
    head.kind = boxed ? Kind::boxed : Kind::text;
    head.length = boxed ? 0 : static_cast<std::uint16_t>(text.size());
    std::memcpy(record, &head, sizeof head);
    if (boxed) {
        const std::string* copy = new std::string(text);  // deleted by the writer
        std::memcpy(record + sizeof head, &copy, kAddressBytes);
    } else {
        std::memcpy(record + sizeof head, text.data(), text.size());
    }
    const std::uint64_t end = at + size;
    ring.head.store(end, std::memory_order_release);
    if (end - ring.seen_tail > kWakeFill) {
        ring.seen_tail = ring.tail.load(std::memory_order_acquire);
        if (end - ring.seen_tail > kWakeFill && ring.woke_at != ring.seen_tail) {
            ring.woke_at = ring.seen_tail;
            wake_writer();
        }
    }
    return true;
}

void Logger::write(spdlog::level::level_enum level, std::string_view text) {
    const auto steady = Steady::now();
    const auto system = spdlog::log_clock::now();
    Ring* ring = own_ring();
    if (ring == nullptr || writer_ended_.load(std::memory_order_acquire)) {
        write_directly(level, text);
        return;
    }
    RecordHead head{};
    head.level = static_cast<std::uint8_t>(level);
    head.steady_ns = ns_of(steady.time_since_epoch());
    head.system_ns = ns_of(system.time_since_epoch());
    if (!push(*ring, head, text)) {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (level >= spdlog::level::err) {
        wake_writer();
        wait_flushed(*ring, ring->head.load(std::memory_order_relaxed), Steady::now() + kErrorWait);
    }
}

void Logger::write_directly(spdlog::level::level_enum level, std::string_view text) {
    std::lock_guard lock(sink_mutex_);
    drain_locked();
    emit(ns_of(spdlog::log_clock::now().time_since_epoch()), spdlog::details::os::thread_id(),
         level, text);
    try {
        sink_->flush();
    } catch (const spdlog::spdlog_ex&) {
    }
}

void Logger::refresh_rings_locked() {
    const auto version = rings_version_.load(std::memory_order_acquire);
    if (version == rings_seen_) return;
    std::lock_guard lock(rings_mutex_);
    std::vector<Cursor> cursors;
    cursors.reserve(rings_.size());
    for (Ring* ring : rings_) cursors.push_back(Cursor{ring, 0, 0, {}});
    cursors_ = std::move(cursors);
    rings_seen_ = rings_version_.load(std::memory_order_relaxed);
}

void Logger::peek(Cursor& cursor) const {
    while (cursor.at < cursor.end) {
        const std::byte* record = cursor.ring->bytes.get() + (cursor.at & kRingMask);
        std::memcpy(&cursor.next, record, kSkipBytes);
        if (cursor.next.kind != Kind::skip) {
            std::memcpy(&cursor.next, record, sizeof cursor.next);
            return;
        }
        cursor.at += cursor.next.size;
    }
}

void Logger::emit(std::int64_t system_ns, std::size_t thread_id, spdlog::level::level_enum level,
                  std::string_view text) {
    const spdlog::log_clock::time_point time(
        std::chrono::duration_cast<spdlog::log_clock::duration>(
            std::chrono::nanoseconds(system_ns)));
    spdlog::details::log_msg msg(time, spdlog::source_loc{}, kLoggerName, level, text);
    msg.thread_id = thread_id;
    try {
        sink_->log(msg);
    } catch (const spdlog::spdlog_ex& e) {
        // The disk refused (full, gone): say so where an operator looks, once a second.
        static Steady::time_point said{};
        if (Steady::now() - said >= std::chrono::seconds(1)) {
            said = Steady::now();
            std::fprintf(stderr, "dazavud: the log file refused an entry: %s\n", e.what());
        }
    }
}

// Writes the entries the rings hold, oldest first across the rings. A round
// takes the entries logged before its start only: one logged after an entry
// it writes (in answer to it, say, on another thread) is logged after that
// start too, so no entry is written after one that followed it. True if any
// entry was written.
bool Logger::drain_locked() {
    bool wrote_any = false;
    for (int round = 0; round < kRoundsPerDrain; ++round) {
        const std::int64_t horizon = ns_of(Steady::now().time_since_epoch());
        // After the horizon, like the heads: a ring made since holds nothing
        // before it that another ring's entry of this round followed.
        refresh_rings_locked();
        for (Cursor& c : cursors_) {
            c.end = c.ring->head.load(std::memory_order_acquire);
            c.at = c.ring->tail.load(std::memory_order_relaxed);
            peek(c);
        }
        bool wrote = false;
        for (;;) {
            Cursor* oldest = nullptr;
            for (Cursor& c : cursors_) {
                if (c.at < c.end && c.next.steady_ns < horizon &&
                    (oldest == nullptr || c.next.steady_ns < oldest->next.steady_ns)) {
                    oldest = &c;
                }
            }
            if (oldest == nullptr) break;
            const std::byte* body =
                oldest->ring->bytes.get() + (oldest->at & kRingMask) + sizeof(RecordHead);
            const auto level = static_cast<spdlog::level::level_enum>(oldest->next.level);
            if (oldest->next.kind == Kind::boxed) {
                const std::string* raw = nullptr;
                std::memcpy(&raw, body, kAddressBytes);
                const std::unique_ptr<const std::string> copy(raw);
                emit(oldest->next.system_ns, oldest->ring->thread_id, level, *copy);
            } else {
                emit(oldest->next.system_ns, oldest->ring->thread_id, level,
                     std::string_view(reinterpret_cast<const char*>(body), oldest->next.length));
            }
            oldest->at += oldest->next.size;
            oldest->ring->tail.store(oldest->at, std::memory_order_release);
            peek(*oldest);
            wrote = true;
        }
        for (Cursor& c : cursors_) c.ring->tail.store(c.at, std::memory_order_release);
        wrote_any = wrote_any || wrote;
        if (!wrote) break;
    }
    for (Cursor& c : cursors_) {
        if (const auto n = c.ring->dropped.exchange(0, std::memory_order_relaxed); n != 0) {
            emit(ns_of(spdlog::log_clock::now().time_since_epoch()), c.ring->thread_id,
                 spdlog::level::warn,
                 std::to_string(n) + " log entries dropped: the log file did not keep up");
            wrote_any = true;
        }
    }
    if (wrote_any) {
        try {
            sink_->flush();
        } catch (const spdlog::spdlog_ex&) {
        }
    }
    bool retire = false;
    for (Cursor& c : cursors_) {
        Ring& ring = *c.ring;
        ring.flushed.store(c.at);
        if (ring.waiting.load()) {
            // Taken so the waiter is either past its check or asleep on it.
            { std::lock_guard lock(ring.progress_mutex); }
            ring.progress.notify_all();
        }
        retire = retire || (ring.closed.load(std::memory_order_acquire) &&
                            ring.head.load(std::memory_order_acquire) == c.at);
    }
    if (retire) {
        std::lock_guard lock(rings_mutex_);
        std::erase_if(cursors_, [&](const Cursor& c) {
            if (!c.ring->closed.load(std::memory_order_acquire) ||
                c.ring->head.load(std::memory_order_acquire) != c.at) {
                return false;
            }
            std::erase(rings_, c.ring);
            delete c.ring;
            return true;
        });
        // The next drain takes the list again, with any ring made meanwhile.
        rings_version_.fetch_add(1, std::memory_order_relaxed);
    }
    return wrote_any;
}

void Logger::write_loop() {
    std::uint64_t answered = 0;
    for (;;) {
        const auto asked = flush_asked_.load(std::memory_order_acquire);
        bool wrote = false;
        {
            std::lock_guard lock(sink_mutex_);
            wrote = drain_locked();
        }
        if (asked != answered) {
            answered = asked;
            {
                std::lock_guard lock(flush_mutex_);
                flush_done_ = asked;
            }
            flushed_.notify_all();
        }
        if (wrote) continue;
        std::unique_lock lock(wake_mutex_);
        if (stopping_) return;
        wake_.wait_for(lock, kIdleWake, [this] { return wake_asked_ || stopping_; });
        wake_asked_ = false;
    }
}

void Logger::flush() {
    if (!sink_) return;
    if (writer_ended_.load(std::memory_order_acquire)) {
        std::lock_guard lock(sink_mutex_);
        drain_locked();
        return;
    }
    std::unique_lock lock(flush_mutex_);
    const auto ticket = flush_asked_.fetch_add(1, std::memory_order_acq_rel) + 1;
    wake_writer();
    flushed_.wait_for(lock, kFlushWait, [&] { return flush_done_ >= ticket; });
}

void Logger::stop() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    std::lock_guard lock(sink_mutex_);
    writer_ended_.store(true, std::memory_order_release);
    drain_locked();
}

// Never destroyed: threads still logging while the process ends find it
// whole; the file is written out at exit.
Logger& logger() {
    static Logger* const instance = [] {
        auto* made = new Logger();
        std::atexit([] { logger().stop(); });
        return made;
    }();
    return *instance;
}

}  // namespace

std::string directory() {
    static const std::string dir = resolve_directory();
    return dir;
}

namespace {

// Every entry is one line whatever its values hold (a decoded path, a header,
// a user name, a store's message), so none can forge an entry of its own.
void write(spdlog::level::level_enum level, std::string_view message) {
    Logger& to = logger();
    if (!to.enabled(level)) return;
    if (needs_one_line_escape(message)) {
        to.write(level, one_line(message));
    } else {
        to.write(level, message);
    }
}

}  // namespace

void debug(std::string_view message) { write(spdlog::level::debug, message); }

void info(std::string_view message) { write(spdlog::level::info, message); }

void warn(std::string_view message) { write(spdlog::level::warn, message); }

void error(std::string_view message) { write(spdlog::level::err, message); }

void flush() { logger().flush(); }

}  // namespace dz::web::log
