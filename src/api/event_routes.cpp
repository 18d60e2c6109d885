#include "api/event_routes.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fiber.hpp"
#include "services/events.hpp"

namespace dz::api {

namespace {

namespace events = services::events;

constexpr std::chrono::seconds kHeartbeat{15};
constexpr std::string_view kReload = "event: recarregar\ndata: {}\n\n";
// A stream that sent events a moment ago waits out the rest of this before it
// looks again, so that while writes pour in it sends what came meanwhile as
// one piece: one wake-up and one write per stream every 50 ms at most, where
// each event would otherwise wake every stream and cost each a write. The
// first event after a quiet spell goes out at once.
constexpr std::chrono::milliseconds kGather{50};
// Streams open at once on this instance; past it a device is told to come back.
constexpr std::int64_t kMaxStreams = 1024;

class EventStream final : public web::StreamBody {
  public:
    explicit EventStream(events::Start start) : start_(std::move(start)), next_(start_.from) {
        events::hub().streams.fetch_add(1);
    }
    ~EventStream() override { events::hub().streams.fetch_sub(1); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    EventStream(EventStream&&) = delete;
    EventStream& operator=(EventStream&&) = delete;

    std::optional<std::string> next() override {
        if (!opened_) {
            opened_ = true;
            std::string out = "retry: 3000\n";
            add_id(out);
            out.append("event: aberto\ndata: {\"recarregar\":")
                .append(start_.reload ? "true" : "false")
                .append("}\n\n");
            return out;
        }
        if (interrupted_.load()) return std::nullopt;
        if (const auto now = std::chrono::steady_clock::now(); now < sent_ + kGather)
            fiber::sleep_until(sent_ + kGather);
        if (interrupted_.load()) return std::nullopt;
        const auto batch =
            events::hub().wait(next_, std::chrono::steady_clock::now() + kHeartbeat, interrupted_);
        if (interrupted_.load()) return std::nullopt;
        // What came, as one piece (the hub leaves out an event that says the
        // same as a later one of it: a table written ten times in a moment is
        // read again once), the id once, with the last event.
        std::vector<std::string_view> blocks;
        bool moved = false;  // the id moved on: a piece with no event still says so
        if (batch.behind) blocks.push_back(kReload);
        for (const events::EventPtr& e : batch.events) {
            const bool store = e->source == events::Source::store;
            if (e->seq <= (store ? start_.seen_store : start_.seen_local)) continue;
            if (e->kind == events::kLacuna) {
                blocks.push_back(kReload);
                continue;
            }
            (store ? last_store_ : last_local_) = e;
            moved = true;
            // A listener's marker moves the id on and carries nothing else.
            if (!e->block.empty()) blocks.push_back(e->block);
        }
        next_ = batch.next;
        if (blocks.empty() && !moved) return std::string(":\n\n");
        std::string out;
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i) out.append(blocks[i]);
        add_id(out);
        out.append(blocks.empty() ? std::string_view("\n") : blocks.back());
        sent_ = std::chrono::steady_clock::now();
        return out;
    }

    void interrupt() noexcept override {
        interrupted_.store(true);
        events::hub().wake();
    }

  private:
    void add_id(std::string& out) const {
        out.append("id: ")
            .append(last_store_ ? last_store_->token : start_.store_token)
            .append(".")
            .append(last_local_ ? last_local_->token : start_.local_token);
        out.push_back('\n');
    }

    events::Start start_;
    // The last event of each source sent (its token is the id's part), once there is one.
    events::EventPtr last_store_;
    events::EventPtr last_local_;
    std::uint64_t next_;
    bool opened_ = false;
    std::chrono::steady_clock::time_point sent_{};  // when events were last sent
    std::atomic<bool> interrupted_{false};
};

}  // namespace

void Eventos(web::ActionContext& c) {
    if (events::hub().streams.load() >= kMaxStreams) {
        c.render_json(503, R"({"erro":"Muitas conexões de eventos abertas; tente de novo."})");
        c.set_header("Retry-After", "5");
        return;
    }
    const auto last = c.request().headers.get("Last-Event-ID");
    c.render_stream("text/event-stream;charset=utf-8",
                    std::make_shared<EventStream>(events::hub().resume(web::trim(last))));
    c.set_header("Cache-Control", "no-store");
    // A proxy that buffers answers (nginx) passes this one on as it comes.
    c.set_header("X-Accel-Buffering", "no");
}

}  // namespace dz::api
