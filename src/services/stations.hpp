#pragma once
// The kitchen's stations and the routes that send a product group's items to
// them, kept per store in the local database (dazavud.station and
// dazavud.station_route). An item whose group has no route goes to sistema's
// kitchen printer, as without stations.
//
//     const stations::Layout layout = stations::current();
//     if (const stations::Station* s = layout.of_group(codgru)) ... s->port ...
//
// Set as a whole from the admin page (replace()), every change recorded.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::services::stations {

struct Station {
    std::string name;
    int model = 0;         // a printer model number, as sistema's xidmodeloimpcozinha
    std::string port;      // the port text, as sistema's; empty: no printer
    std::string fallback;  // another station's name, or empty
    bool screen = false;
};

struct Layout {
    std::vector<Station> stations;
    std::map<std::string, std::string> routes;  // codgru -> station name

    [[nodiscard]] const Station* find(std::string_view name) const noexcept;
    // The station of a product group, or null (sistema's kitchen printer).
    [[nodiscard]] const Station* of_group(std::string_view codgru) const noexcept;
    [[nodiscard]] bool empty() const noexcept { return routes.empty(); }
};

// The current store's layout; empty without a local database, while it does
// not answer (said in the log once per outage) or when nothing is set.
[[nodiscard]] Layout current();

// A layout from its JSON text: {"estacoes":[{"nome":"Grelha","modelo":1,
// "porta":"TCP:10.0.0.5:9100","reserva":"Bar","tela":false}, ...],
// "rotas":[{"codgru":"0001","estacao":"Grelha"}, ...]}. Raises dz::MvcError
// (400) naming what is wrong: a name empty, longer than 40 characters or
// given twice; a model or port the printers do not take; a fallback or a
// route's station that names no station, or a station its own fallback; a
// group routed twice.
[[nodiscard]] Layout from_json(std::string_view text);
[[nodiscard]] std::string to_json(const Layout& layout);

// Replaces the current store's layout in one transaction and records the
// change (who, from where, the layout). Raises dz::StoreError when the local
// database is off or does not answer.
void replace(const Layout& layout, std::string_view changed_by, std::string_view address);

// The line a ticket sent to a fallback printer carries under its header.
[[nodiscard]] std::string fallback_line(std::string_view station);

}  // namespace dz::services::stations
