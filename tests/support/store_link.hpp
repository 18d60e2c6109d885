#pragma once
// A store link a test can break: a Unix-socket proxy in a directory of its own
// (a server's store host), passing every connection on to the test cluster.
// Armed, it forwards the next COMMIT to the store and cuts that connection
// before the store's answer comes back, so the server never learns whether
// its transaction committed (it did); and then, if asked, turns new
// connections away for a while, as a store that cannot be reached.
//
//     StoreLink link;
//     values.host_server = link.directory();    // the server's store host
//     link.cut_after_next_commit(8s);           // 8s: settling cannot reach the store either

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dz::test {

class StoreLink {
  public:
    StoreLink();
    ~StoreLink();
    StoreLink(const StoreLink&) = delete;
    StoreLink& operator=(const StoreLink&) = delete;

    // The directory holding the proxy's socket (.s.PGSQL.5432): a libpq host.
    [[nodiscard]] const std::string& directory() const noexcept { return directory_; }

    // then_refuse: how long new connections are closed at once after the cut.
    void cut_after_next_commit(std::chrono::milliseconds then_refuse = {});
    // The same, but the COMMIT never reaches the store: its session ends with
    // the transaction open, and the store rolls it back.
    void drop_next_commit(std::chrono::milliseconds then_refuse = {});
    // COMMITs forwarded and then cut so far.
    [[nodiscard]] int cuts() const noexcept { return cuts_.load(); }

  private:
    void accept_loop();
    void pump(int client, int store);

    std::string directory_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> drop_commit_{false};
    std::atomic<int> cuts_{0};
    std::mutex mutex_;
    std::chrono::steady_clock::time_point refuse_until_{};
    std::chrono::milliseconds refuse_after_cut_{};
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

}  // namespace dz::test
