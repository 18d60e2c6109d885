#pragma once
// An environment variable set (or removed) for one scope; the value it had
// before, or its absence, comes back when the scope ends.
//
//   dz::test::ScopedEnv size("DAZAVUD_DB_POOL_SIZE", "0");
//   dz::test::ScopedEnv none("DAZAVUD_CIPHER_KEY", nullptr);  // unset meanwhile

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace dz::test {

class ScopedEnv {
  public:
    // A null value removes the variable for the scope.
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(std::string name, const std::string& value)
        : ScopedEnv(std::move(name), value.c_str()) {}
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace dz::test
