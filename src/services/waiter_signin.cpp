#include "services/waiter_signin.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "data/UPoolConnection.hpp"
#include "data/local_store.hpp"
#include "services/digests.hpp"

namespace dz::services::waiter_signin {

namespace {

using data::Params;
using data::ResultSet;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMaxLifetimeMinutes = 1440;

// The user as sign-in needs them; two rows under one code name nobody for sure.
constexpr std::string_view kUsuario =
    "select A.nomusu, A.senusu, A.senusumd5, A.usubloq, A.acessomobile, A.codven, B.nomven,"
    " A.ususuper"
    " from arqusuarios A left join arqven B on (A.codven = B.codven)"
    " where A.codusu = :codusu order by A.id limit 2";

constexpr std::string_view kGravar =
    "insert into dazavud.waiter_token (digest, codusu, nomusu, codven, nomven, expires_at,"
    " instance) values (:digest, :codusu, :nomusu, :codven, :nomven,"
    " now() + make_interval(mins => :minutes), :instance)";
constexpr std::string_view kLimpar =
    "delete from dazavud.waiter_token where expires_at < now() - interval '1 day'";
constexpr std::string_view kValido =
    "select codusu, nomusu, codven, nomven,"
    " extract(epoch from expires_at - now())::float8 as resta"
    " from dazavud.waiter_token"
    " where digest = :digest and revoked_at is null and expires_at > now()";
constexpr std::string_view kRenovar =
    "update dazavud.waiter_token set expires_at = now() + make_interval(mins => :minutes),"
    " nomusu = :nomusu, codven = :codven, nomven = :nomven"
    " where digest = :digest and revoked_at is null and expires_at > now() returning codusu";
constexpr std::string_view kRevogar =
    "update dazavud.waiter_token set revoked_at = now()"
    " where digest = :digest and revoked_at is null";
constexpr std::string_view kRevogarDoUsuario =
    "update dazavud.waiter_token set revoked_at = now()"
    " where codusu = :codusu and revoked_at is null";

Settings current;

bool marcado(std::string_view flag) { return iequals(trim(flag, kWhiteSpace), "S"); }

// The user's row as the back office has it now: nothing unless exactly one
// row has the code and it may work as a waiter.
struct Usuario {
    SignedInWaiter waiter;
    std::string senusu;
    std::string senusumd5;
};

std::optional<Usuario> usuario_liberado(std::int32_t codusu) {
    const ResultSet rs =
        data::read(data::kConexaoLumbraEstoque, kUsuario, Params().set("codusu", codusu));
    if (rs.row_count() != 1) return std::nullopt;
    if (marcado(rs.as_text(0, "usubloq")) || !marcado(rs.as_text(0, "acessomobile")))
        return std::nullopt;
    return Usuario{{codusu, rs.as_text(0, "nomusu"), rs.as_text(0, "codven"),
                    rs.as_text(0, "nomven"), marcado(rs.as_text(0, "ususuper"))},
                   rs.as_text(0, "senusu"),
                   rs.as_text(0, "senusumd5")};
}

std::string token_digest(std::string_view token) { return lower_hex(sha256(token)); }

// Equal SHA-256 digests: the comparison's time says nothing of either text.
bool same_text(std::string_view a, std::string_view b) {
    return constant_time_equals(sha256(a), sha256(b));
}

template <class Work>
auto on_local_store(Work work) {
    if (!data::local_store::ready()) throw Unavailable();
    try {
        return data::local_store::transaction(std::move(work));
    } catch (const StoreError&) {
        throw Unavailable();
    }
}

// ---- The per-process cache of checked tokens ----
// A token checked here is taken as valid for Settings::checked_for without
// asking the local database or the store again. So a sign-out on another
// instance, or a user blocked in the back office, reaches this one that much
// later at most (a sign-out or a refused renewal here drops it at once).
// Sixteen shards by the digest's first hexadecimal digit, each with its own
// mutex: writes with a token on different threads rarely meet.
constexpr std::size_t kShards = 16;
constexpr std::size_t kMaxChecked = 4096;  // in all, kMaxChecked / kShards per shard
constexpr std::size_t kMaxCheckedSeconds = 30;

struct Checked {
    SignedInWaiter waiter;
    Clock::time_point until;  // the earlier of kCheckedFor and the token's end
};

struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Checked> tokens;
};
std::array<Shard, kShards> checked;

Shard& shard_of(const std::string& digest) {
    const int digit = digest.empty() ? 0 : hex_digit_value(digest.front());
    return checked[static_cast<std::size_t>(digit < 0 ? 0 : digit) % kShards];
}

std::optional<SignedInWaiter> recall(const std::string& digest) {
    Shard& shard = shard_of(digest);
    const std::lock_guard lock(shard.mutex);
    const auto found = shard.tokens.find(digest);
    if (found == shard.tokens.end()) return std::nullopt;
    if (found->second.until <= Clock::now()) {
        shard.tokens.erase(found);
        return std::nullopt;
    }
    return found->second.waiter;
}

void remember(const std::string& digest, const SignedInWaiter& waiter, Clock::time_point until) {
    Shard& shard = shard_of(digest);
    const std::lock_guard lock(shard.mutex);
    if (shard.tokens.size() >= kMaxChecked / kShards) {
        const auto now = Clock::now();
        std::erase_if(shard.tokens, [&](const auto& entry) { return entry.second.until <= now; });
        // Still full of live entries: start over rather than grow; the next
        // writes only ask the database again.
        if (shard.tokens.size() >= kMaxChecked / kShards) shard.tokens.clear();
    }
    shard.tokens.insert_or_assign(digest, Checked{waiter, until});
}

void drop(const std::string& digest) {
    Shard& shard = shard_of(digest);
    const std::lock_guard lock(shard.mutex);
    shard.tokens.erase(digest);
}

void drop_user(std::int32_t codusu) {
    for (Shard& shard : checked) {
        const std::lock_guard lock(shard.mutex);
        std::erase_if(shard.tokens,
                      [&](const auto& entry) { return entry.second.waiter.codusu == codusu; });
    }
}

// A token that cannot be one of ours is refused without a query.
bool plausible(std::string_view token) {
    if (token.size() != (kTokenBytes * 4 + 2) / 3) return false;
    for (const char c : token) {
        const bool url_safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!url_safe) return false;
    }
    return true;
}

struct Stored {
    SignedInWaiter waiter;
    double seconds_left = 0;
};

std::optional<Stored> stored_token(data::Transaction& tx, const std::string& digest) {
    const ResultSet rs = tx.exec(kValido, Params().set("digest", digest));
    if (rs.empty()) return std::nullopt;
    return Stored{{rs.as_int(0, "codusu"), rs.as_text(0, "nomusu"), rs.as_text(0, "codven"),
                   rs.as_text(0, "nomven")},
                  rs.as_double(0, "resta")};
}

void revoke_user(data::Transaction& tx, std::int32_t codusu) {
    tx.exec(kRevogarDoUsuario, Params().set("codusu", codusu));
    drop_user(codusu);
}

}  // namespace

Unavailable::Unavailable()
    : Error("EWaiterSignIn", "The local database that keeps waiter sign-ins is not available",
            503) {}

bool available() noexcept { return data::local_store::ready(); }

Settings settings_from_environment() {
    Settings s;
    const std::string mode = env_text("DAZAVUD_WAITER_SIGNIN");
    if (mode == "required") {
        s.mode = Mode::required;
    } else if (!mode.empty() && mode != "optional") {
        throw Error("ESettings",
                    "DAZAVUD_WAITER_SIGNIN must be empty, \"optional\" or "
                    "\"required\", not \"" +
                        one_line(mode) + "\"");
    }
    const std::string minutes = env_text("DAZAVUD_WAITER_TOKEN_MINUTES");
    if (!minutes.empty()) {
        const auto value = env_number("DAZAVUD_WAITER_TOKEN_MINUTES", 1, kMaxLifetimeMinutes);
        if (!value) {
            throw Error("ESettings",
                        "DAZAVUD_WAITER_TOKEN_MINUTES must be a whole number of "
                        "minutes from 1 to 1440, not \"" +
                            one_line(minutes) + "\"");
        }
        s.lifetime = std::chrono::minutes(static_cast<std::int64_t>(*value));
    }
    const std::string checked_for = env_text("DAZAVUD_WAITER_CHECK_SECONDS");
    if (!checked_for.empty()) {
        const auto value = env_number("DAZAVUD_WAITER_CHECK_SECONDS", 0, kMaxCheckedSeconds);
        if (!value) {
            throw Error("ESettings",
                        "DAZAVUD_WAITER_CHECK_SECONDS must be a whole number of "
                        "seconds from 0 to 30, not \"" +
                            one_line(checked_for) + "\"");
        }
        s.checked_for = std::chrono::seconds(static_cast<std::int64_t>(*value));
    }
    return s;
}

void configure(const Settings& settings) { current = settings; }

const Settings& settings() noexcept { return current; }

std::optional<SignedInWaiter> verify(std::int32_t codusu, std::string_view senha) {
    const auto usuario = usuario_liberado(codusu);
    // Every comparison below runs for every refusal too, against empty text
    // when there is no user, so the time taken does not tell which part failed.
    const std::string_view senusu = usuario ? std::string_view(usuario->senusu) : "";
    const std::string_view limpa = trim_end(senusu, kWhiteSpace);
    const std::string md5_guardado =
        to_lower(trim(usuario ? std::string_view(usuario->senusumd5) : "", kWhiteSpace));
    const bool igual_texto = same_text(senha, senusu) || same_text(senha, limpa);
    const bool igual_md5 = same_text(lower_hex(md5(senha)), md5_guardado);
    const bool aceita = !limpa.empty() ? igual_texto : (!md5_guardado.empty() && igual_md5);
    if (!usuario || senha.empty() || !aceita) return std::nullopt;
    return usuario->waiter;
}

Issued sign_in(const SignedInWaiter& waiter) {
    std::array<char, kTokenBytes> bytes{};
    secure_random(bytes.data(), bytes.size());
    Issued issued{base64url({bytes.data(), bytes.size()}), waiter, current.lifetime};
    const std::string digest = token_digest(issued.token);
    on_local_store([&](data::Transaction& tx) {
        tx.exec(kLimpar);
        tx.exec(kGravar, Params()
                             .set("digest", digest)
                             .set("codusu", waiter.codusu)
                             .set("nomusu", waiter.nomusu)
                             .set("codven", waiter.codven)
                             .set("nomven", waiter.nomven)
                             .set("minutes", static_cast<std::int32_t>(current.lifetime.count()))
                             .set("instance", data::local_store::instance()));
    });
    return issued;
}

std::optional<Issued> renew(std::string_view token) {
    if (!plausible(token)) return std::nullopt;
    const std::string digest = token_digest(token);
    // The store is read between the local database's steps, so a store that
    // does not answer fails as itself, not as the local database.
    const auto stored = on_local_store(
        [&](data::Transaction& tx) -> std::optional<Stored> { return stored_token(tx, digest); });
    if (!stored) return std::nullopt;
    const auto usuario = usuario_liberado(stored->waiter.codusu);
    return on_local_store([&](data::Transaction& tx) -> std::optional<Issued> {
        if (!usuario) {
            revoke_user(tx, stored->waiter.codusu);
            return std::nullopt;
        }
        const SignedInWaiter& w = usuario->waiter;
        const ResultSet renewed = tx.exec(
            kRenovar, Params()
                          .set("minutes", static_cast<std::int32_t>(current.lifetime.count()))
                          .set("nomusu", w.nomusu)
                          .set("codven", w.codven)
                          .set("nomven", w.nomven)
                          .set("digest", digest));
        drop(digest);
        // Signed out or lapsed while the user was read.
        if (renewed.empty()) return std::nullopt;
        return Issued{std::string(token), w, current.lifetime};
    });
}

void sign_out(std::string_view token) {
    if (!plausible(token)) return;
    const std::string digest = token_digest(token);
    drop(digest);
    on_local_store(
        [&](data::Transaction& tx) { tx.exec(kRevogar, Params().set("digest", digest)); });
}

std::optional<SignedInWaiter> check(std::string_view token) {
    if (!plausible(token)) return std::nullopt;
    const std::string digest = token_digest(token);
    if (auto known = recall(digest)) return known;
    try {
        auto stored = on_local_store([&](data::Transaction& tx) -> std::optional<Stored> {
            return stored_token(tx, digest);
        });
        if (!stored) return std::nullopt;
        const auto usuario = usuario_liberado(stored->waiter.codusu);
        if (!usuario) {
            on_local_store([&](data::Transaction& tx) { revoke_user(tx, stored->waiter.codusu); });
            return std::nullopt;
        }
        // A manager's rights as the back office has them now, not at sign-in.
        stored->waiter.manager = usuario->waiter.manager;
        if (current.checked_for.count() > 0) {
            const auto left = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(stored->seconds_left));
            remember(digest, stored->waiter,
                     Clock::now() + std::min<Clock::duration>(left, current.checked_for));
        }
        return stored->waiter;
    } catch (const Unavailable&) {
        throw;
    } catch (const Error&) {
        // The store did not answer the user's row: no waiter can be vouched for.
        throw Unavailable();
    }
}

void forget_checked() noexcept {
    for (Shard& shard : checked) {
        const std::lock_guard lock(shard.mutex);
        shard.tokens.clear();
    }
}

}  // namespace dz::services::waiter_signin
