#include "web/Sessions.hpp"

#include <array>
#include <cstdint>

#include "common/error.hpp"
#include "common/text.hpp"

namespace dz::web {

namespace {

constexpr auto kPurgeEvery = std::chrono::minutes(1);

std::string hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) append_hex(out, data[i], 2);
    return out;
}

}  // namespace

std::string guid_text() {
    std::array<std::uint8_t, 16> bytes{};
    secure_random(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string h = hex(bytes.data(), bytes.size());
    // Built in place: an operator+ chain starting with a literal draws a false
    // -Wrestrict from GCC 12 at -O3.
    std::string text;
    text.reserve(38);
    const std::string_view v(h);
    text.append("{").append(v.substr(0, 8)).append("-").append(v.substr(8, 4)).append("-");
    text.append(v.substr(12, 4))
        .append("-")
        .append(v.substr(16, 4))
        .append("-")
        .append(v.substr(20))
        .append("}");
    return text;
}

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << static_cast<unsigned>(b)) | (x >> static_cast<unsigned>(64 - b));
}

std::uint64_t read_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8U) | p[i];
    return v;
}

// Our ids are written in upper case only.
int upper_hex_value(char c) noexcept { return c >= 'a' && c <= 'f' ? -1 : hex_digit_value(c); }

}  // namespace

std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key, const std::uint8_t* data,
                        std::size_t size) noexcept {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
    std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
    const auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const std::size_t whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = read_le64(data + i);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(size & 0xFFU) << 56U;
    for (std::size_t i = whole; i < size; ++i)
        last |= static_cast<std::uint64_t>(data[i]) << (8U * (i - whole));
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::size_t SessionTable::RawHash::operator()(const Raw& raw) const noexcept {
    // The MAC half is already a keyed hash of the rest.
    return static_cast<std::size_t>(read_le64(raw.data() + 8));
}

SessionTable::SessionTable(int lifetime_minutes, std::size_t max_sessions)
    : lapse_(lifetime_minutes > 0 ? lifetime_minutes : 60),
      max_per_shard_(max_sessions / kShards > 0 ? max_sessions / kShards : 1),
      epoch_(Clock::now()),
      shards_(std::make_unique<Shard[]>(kShards)) {
    secure_random(key_.data(), sizeof(key_));
    for (std::size_t i = 0; i < kShards; ++i) shards_[i].next_purge = epoch_ + kPurgeEvery;
}

SessionTable::~SessionTable() = default;

std::uint64_t SessionTable::mac(const std::uint8_t* data, std::size_t size) const noexcept {
    return siphash24(key_, data, size);
}

bool SessionTable::lapsed(Clock::time_point last_used, Clock::time_point now) const {
    // "More than N whole minutes": 60 minutes and 59 seconds is still alive.
    return std::chrono::duration_cast<std::chrono::minutes>(now - last_used) > lapse_;
}

std::string SessionTable::start(Clock::time_point now) {
    // Distinct per thread without a shared counter: each thread starts at a random point.
    thread_local std::uint32_t counter = [] {
        std::uint32_t seed = 0;
        secure_random(&seed, sizeof(seed));
        return seed;
    }();
    const auto seconds = static_cast<std::uint32_t>(
        now > epoch_ ? std::chrono::duration_cast<std::chrono::seconds>(now - epoch_).count() : 0);
    const std::uint32_t serial = counter++;
    Raw raw{};
    // Big-endian start and serial, then the MAC of both, little-endian.
    for (std::size_t i = 0; i < 4; ++i) {
        raw[i] = static_cast<std::uint8_t>(seconds >> (24U - 8U * i));
        raw[4 + i] = static_cast<std::uint8_t>(serial >> (24U - 8U * i));
    }
    const std::uint64_t tag = mac(raw.data(), 8);
    for (std::size_t i = 0; i < 8; ++i) raw[8 + i] = static_cast<std::uint8_t>(tag >> (8U * i));
    return "DT" + hex(raw.data(), raw.size());
}

bool SessionTable::ours(std::string_view cookie_id, Raw& raw) const noexcept {
    if (cookie_id.size() != 34 || cookie_id.substr(0, 2) != "DT") return false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int hi = upper_hex_value(cookie_id[2 + 2 * i]);
        const int lo = upper_hex_value(cookie_id[3 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        raw[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    // Compared without an early exit, so the time taken tells nothing of the tag.
    const std::uint64_t expected = mac(raw.data(), 8);
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < 8; ++i)
        diff |= static_cast<std::uint64_t>(raw[8 + i]) ^ ((expected >> (8U * i)) & 0xFFU);
    return diff == 0;
}

SessionTable::Shard& SessionTable::shard_of(const Raw& raw) const noexcept {
    return shards_[raw[15] % kShards];
}

void SessionTable::purge(Shard& shard, Clock::time_point now) const {
    // The least recently used sit at the back; stop at the first live one.
    while (!shard.lru.empty()) {
        const auto it = shard.table.find(shard.lru.back());
        if (!lapsed(it->second.last_used, now)) break;
        shard.lru.pop_back();
        shard.table.erase(it);
    }
    shard.next_purge = now + kPurgeEvery;
}

bool SessionTable::resume(std::string_view cookie_id, Clock::time_point now) {
    Raw raw{};
    if (!ours(cookie_id, raw)) return false;
    Shard& shard = shard_of(raw);
    std::lock_guard lock(shard.mutex);
    if (now >= shard.next_purge) purge(shard, now);
    const auto it = shard.table.find(raw);
    if (it != shard.table.end()) {
        if (it->second.removed) return false;
        if (lapsed(it->second.last_used, now)) {
            shard.lru.erase(it->second.lru);
            shard.table.erase(it);
            return false;
        }
        it->second.last_used = now;
        shard.lru.splice(shard.lru.begin(), shard.lru, it->second.lru);
        return true;
    }
    // First time back: its start is its last use.
    const std::uint32_t seconds = (std::uint32_t{raw[0]} << 24U) | (std::uint32_t{raw[1]} << 16U) |
                                  (std::uint32_t{raw[2]} << 8U) | raw[3];
    if (lapsed(epoch_ + std::chrono::seconds(seconds), now)) return false;
    enter(shard, raw, now, false);
    return true;
}

void SessionTable::enter(Shard& shard, const Raw& raw, Clock::time_point now, bool removed) const {
    while (shard.table.size() >= max_per_shard_) {
        shard.table.erase(shard.lru.back());
        shard.lru.pop_back();
    }
    shard.lru.push_front(raw);
    shard.table.emplace(raw, Entry{now, shard.lru.begin(), removed});
}

void SessionTable::remove(std::string_view cookie_id, Clock::time_point now) {
    Raw raw{};
    if (!ours(cookie_id, raw)) return;
    Shard& shard = shard_of(raw);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.table.find(raw);
    if (it != shard.table.end()) {
        it->second.removed = true;
        it->second.last_used = now;
        shard.lru.splice(shard.lru.begin(), shard.lru, it->second.lru);
        return;
    }
    enter(shard, raw, now, true);
}

std::size_t SessionTable::size(Clock::time_point now) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& shard = shards_[i];
        std::lock_guard lock(shard.mutex);
        purge(shard, now);
        for (const auto& [raw, entry] : shard.table) n += entry.removed ? 0 : 1;
    }
    return n;
}

}  // namespace dz::web
