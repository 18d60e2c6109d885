#pragma once
// Calls back on SIGINT or SIGTERM, on a thread of its own, for as long as the
// watcher lives; the default dispositions come back when it is destroyed.

#include <functional>
#include <memory>

namespace dz::web {

class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void(int)> on_signal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dz::web
