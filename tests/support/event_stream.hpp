#pragma once
// A client of the server-sent event stream for tests: connects, sends
// GET /api/eventos with the test user's credentials (and a Last-Event-ID),
// reads the answer's head, then hands out the events as they come, parsed
// from the chunked body.
//
//   EventStream events(server.port());
//   ASSERT_EQ(events.status(), 200);
//   auto e = events.next_of("mesa", 5s);   // skips others, nothing on time-out

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace dz::test {

struct StreamEvent {
    std::string id;    // the stream's last id as of this event
    std::string kind;  // "message" when none was named
    std::string data;
};

class EventStream {
  public:
    explicit EventStream(std::uint16_t port, std::string_view last_event_id = {},
                         const HeaderList& headers = test_user_authorization());
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    [[nodiscard]] int status() const noexcept { return status_; }
    [[nodiscard]] const std::string& head() const noexcept { return head_; }
    // The next event dispatched (id-only blocks move id() on), or nothing
    // when none came within the time or the stream ended.
    std::optional<StreamEvent> next(std::chrono::milliseconds timeout);
    // The next event of the kind, skipping others.
    std::optional<StreamEvent> next_of(std::string_view kind, std::chrono::milliseconds timeout);
    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    // Whether the server ended the stream (its last chunk or a closed socket).
    [[nodiscard]] bool ended() const noexcept { return ended_; }
    // Comment lines (heartbeats) read so far.
    [[nodiscard]] int comments() const noexcept { return comments_; }

  private:
    bool fill(std::chrono::steady_clock::time_point until);  // more body text, or false
    std::optional<std::string> line(std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    int status_ = 0;
    std::string head_;
    std::string raw_;   // bytes read and not yet unchunked
    std::string text_;  // body text not yet parsed
    std::string id_;
    bool ended_ = false;
    int comments_ = 0;
};

// A stream that has begun to hear the store (and the local database, when
// asked): a write made after it returns is on it. Checks its answer's head.
[[nodiscard]] std::unique_ptr<EventStream> listening_stream(std::uint16_t port,
                                                            std::string_view last_event_id = {},
                                                            bool local_too = false);

}  // namespace dz::test
