// Fleet mode's record of state and its reset.
#include "vornd/fleet/fleet.h"

namespace vornd {

FleetState _fleet;

void reset_fleet_unlocked() {
    _fleet = FleetState{};
}

void set_reading_error_unlocked(std::optional<std::string> text) {
    _fleet.reading_error = text ? Json(scrubbed_error_text(std::move(*text))) : Json();
}

namespace {
const StateReset kReset{reset_fleet_unlocked};
}  // namespace

}  // namespace vornd
