// Fleet mode's record of state and its reset.
#include "vornd/fleet/fleet.h"

namespace vornd {

FleetState _fleet;

void reset_fleet_unlocked() {
    _fleet = FleetState{};
}

namespace {
const StateReset kReset{reset_fleet_unlocked};
}  // namespace

}  // namespace vornd
