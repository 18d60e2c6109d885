#pragma once
// The two shapes every table-order operation takes: the transactional write
// course and the list course, plus the small answer texts they share.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "data/UPoolConnection.hpp"

namespace dz::services::detail {

inline constexpr std::string_view kSucesso = R"({"mensagem":"SUCESSO"})";
inline constexpr std::string_view kErro = R"({"mensagem":"ERRO"})";

// Transactional write course. The connection and the start of the transaction
// stay outside the guard: a store that cannot be reached is the caller's error
// response. Inside it, `statements(tx)` runs and answers the success text (or
// the failure text when a guard on the arguments skipped the work); the
// transaction then commits. Any failure inside rolls back and answers
// `failure`; a failing rollback escapes like a failing start.
template <class Statements>
std::string run_write(std::string_view failure, Statements&& statements) {
    std::string answer(failure);
    data::Connection connection(data::kConexaoLumbraEstoque);
    data::Transaction tx(connection);
    try {
        answer = statements(tx);
        tx.commit();
    } catch (const std::exception&) {
        tx.rollback();
        answer.assign(failure);
    }
    return answer;
}

// List course: one read outside any transaction. No rows, or rows that do
// not render, answer empty text; a store or statement failure escapes.
std::string run_list(std::string_view sql, const data::Params& params);

// The rows of a result set as a list text (empty text when rendering fails).
std::string render_list(const data::ResultSet& rows);

// A compact one-member object whose value is a JSON string: {"key":"value"}.
std::string envelope(std::string_view key, std::string_view value);

// A text that must be a 32-bit decimal integer (optional sign); anything else
// raises ConvertError.
std::int32_t to_int32(std::string_view text);

}  // namespace dz::services::detail
