#pragma once
// The few error types that cross layers. Each carries the kind name that error
// objects show in "classname" and an HTTP status for the action boundary.

#include <stdexcept>
#include <string>

namespace dz {

class Error : public std::runtime_error {
  public:
    Error(std::string kind, const std::string& message, int status = 500)
        : std::runtime_error(message), kind_(std::move(kind)), status_(status) {}

    [[nodiscard]] const std::string& kind() const noexcept { return kind_; }
    [[nodiscard]] int status() const noexcept { return status_; }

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

// A store failure: the server's message and SQLSTATE, copied before the result is freed.
class StoreError : public Error {
  public:
    StoreError(const std::string& message, std::string sqlstate = {})
        : Error("EDatabaseError", message), sqlstate_(std::move(sqlstate)) {}

    [[nodiscard]] const std::string& sqlstate() const noexcept { return sqlstate_; }

  private:
    std::string sqlstate_;
};

}  // namespace dz
