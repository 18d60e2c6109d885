#pragma once
// The few error types that cross layers. Each carries the kind name that error
// objects show in "classname" and an HTTP status for the action boundary.

#include <stdexcept>
#include <string>
#include <string_view>

namespace dz {

class Error : public std::runtime_error {
  public:
    Error(std::string kind, const std::string& message, int status = 500)
        : std::runtime_error(message), kind_(std::move(kind)), status_(status) {}

    [[nodiscard]] const std::string& kind() const noexcept { return kind_; }
    [[nodiscard]] int status() const noexcept { return status_; }

    // The text an answer may carry: the message itself, unless the message
    // holds what only the log may see (then hides_detail() says so).
    [[nodiscard]] virtual std::string public_message() const { return what(); }
    [[nodiscard]] virtual bool hides_detail() const noexcept { return false; }

  private:
    std::string kind_;
    int status_;
};

// A text that does not convert to the number or date it must be.
class ConvertError : public Error {
  public:
    explicit ConvertError(const std::string& message) : Error("EConvertError", message) {}
};

// Failures of the framework side: routing, path binding, pipeline answers.
class MvcError : public Error {
  public:
    MvcError(const std::string& message, int status) : Error("EMVCException", message, status) {}
};

// A store failure: the server's message and SQLSTATE, copied before the result
// is freed. The message names tables, values, hosts and socket paths, so an
// answer carries only a plain text of what failed, chosen by the SQLSTATE's
// class (or given by the operation that knows better, as a filter does).
// transaction_resolution_unknown: COMMIT was sent and no answer came, so the
// transaction may have committed.
inline constexpr std::string_view kSqlStateInDoubt = "08007";

class StoreError : public Error {
  public:
    StoreError(const std::string& message, std::string sqlstate = {}, std::string public_text = {},
               int status = 500)
        : Error("EDatabaseError", message, status),
          sqlstate_(std::move(sqlstate)),
          public_text_(std::move(public_text)) {}

    [[nodiscard]] const std::string& sqlstate() const noexcept { return sqlstate_; }
    [[nodiscard]] bool in_doubt() const noexcept { return sqlstate_ == kSqlStateInDoubt; }

    [[nodiscard]] std::string public_message() const override;
    [[nodiscard]] bool hides_detail() const noexcept override { return true; }

  private:
    std::string sqlstate_;
    std::string public_text_;
};

// What an answer says of a failure that is no Error of ours.
inline constexpr std::string_view kFalhaInterna = "Falha interna do servidor";

}  // namespace dz
