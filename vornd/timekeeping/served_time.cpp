// The time an answer serves, with the served floor applied and, for /now, recorded.
#include <algorithm>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

ServedTime served_time_unlocked(double t, FloorUse floor) {
    ServedTime served;
    if (_timekeeping.slew_end_mono)
        served.slew_remaining_sec = std::max(0.0, *_timekeeping.slew_end_mono - t);
    if (!_timekeeping.cache) return served;
    served.epochs = served_epochs_unlocked(t);
    if (served.epochs && floor == FloorUse::record) {
        // The served vorn time never decreases: it is the new floor.
        _timekeeping.last_served_epoch = served.epochs->vorn;
        note_served_floor_moved_unlocked(t);
    }
    return served;
}

}  // namespace vornd
