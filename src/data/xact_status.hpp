#pragma once
// A store transaction's id and, later and from any connection, its fate: how
// a write whose COMMIT got no answer, or whose process went before it could
// say, is settled (PostgreSQL 13's pg_current_xact_id and pg_xact_status).
//
//     const std::string xact = current_xact(tx);   // inside the write, before COMMIT
//     ... the COMMIT's answer is lost ...
//     if (xact_fate(kConexaoLumbraEstoque, xact, 2s) == XactFate::committed) ...

#include <chrono>
#include <string>
#include <string_view>

#include "data/UPoolConnection.hpp"

namespace dz::data {

// The id of tx's transaction (one is assigned if it had none yet), as text:
// the one its BEGIN asked for (Transaction::ask_xact_id), else asked now.
[[nodiscard]] std::string current_xact(Transaction& tx);

enum class XactFate {
    committed,
    aborted,      // rolled back, or ended with its session before COMMIT
    in_progress,  // still open: its session has not ended yet
    unknown,      // too old for the store to tell
};

// The fate of transaction xact of the named definition's database, asked on a
// connection of its own within the given time. Raises StoreError when the
// store does not answer.
[[nodiscard]] XactFate xact_fate(std::string_view definition_name, std::string_view xact,
                                 std::chrono::milliseconds within);

}  // namespace dz::data
