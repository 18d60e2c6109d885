#pragma once
// The kitchen's screens: the tickets of a station with a screen, kept in the
// local database (dazavud.kitchen_ticket) from the kitchen send's commit
// until the cook bumps them, and when each screen last read them
// (dazavud.kitchen_screen). A screen-only station whose screen has not read
// for DAZAVUD_SCREEN_TIMEOUT_S seconds gets paper again (live() leaves it out).
//
//     const auto screens = kitchen_screen::live(layout);  // before the write
//     ... run_write_then(..., [&](bool committed) { if (committed) record(tickets); });

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/stations.hpp"

namespace dz::services::kitchen_screen {

struct Item {
    std::int32_t id = 0;
    std::string nompro;
    double qtdpro = 0;
    std::vector<std::string> adicionais;
    std::vector<std::string> preferencias;
    std::string obs;
};

struct Ticket {
    std::string station;
    std::int32_t codmesa = 0;
    std::string waiter;
    std::vector<Item> items;
};

// The stations of the layout with a screen that read within the time-out;
// empty without a local database or while it does not answer.
[[nodiscard]] std::set<std::string> live(const stations::Layout& layout);

// The stations whose screen read within the time-out, on every instance;
// nothing without a local database or while it does not answer (/metrics).
[[nodiscard]] std::optional<std::size_t> screens_seen() noexcept;

// Records the tickets for their screens; false (the failure in the log) when
// they could not be.
[[nodiscard]] bool record(const std::vector<Ticket>& tickets) noexcept;

// The item on its table's open screen ticket as it is now, marked "cancelado"
// or "alterado" (its quantity before the change in "antes"), its stroke kept;
// a failure goes to the log.
void flag(std::int32_t codmesa, const Item& item, std::string_view aviso, double antes) noexcept;

// The answers of the screen's routes, JSON texts. They raise dz::MvcError
// (400 for a malformed body, 404 for no such station or ticket) and
// dz::StoreError when the local database is off or does not answer.
[[nodiscard]] std::string stations_json();
// The station's open tickets (oldest first), the last 5 bumped and the day's
// count per item; records the screen as seen.
[[nodiscard]] std::string screen_json(std::string_view station);
// {"id":n}: bumps (pronto) or recalls (voltar) a ticket.
[[nodiscard]] std::string bump(std::string_view body, bool ready);
// {"id":n,"item":m}: strikes the item through, or back.
[[nodiscard]] std::string strike(std::string_view body);

}  // namespace dz::services::kitchen_screen
