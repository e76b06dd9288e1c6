// What the timekeeping tests of things built on a model share: a model set straight into the
// state, rather than made by readings.
#pragma once

#include "vornd/timekeeping/detail.h"

namespace vornd::testing {

// A model anchored at monotonic instant mono at vorn epoch vorn (37 s ahead of UTC), from a
// stored reading of 2026-05-28T20:27:17Z, served up to its anchor.
inline void anchor_model_unlocked(double mono, double vorn) {
    set_cache_reading_unlocked(Json::object({{"vorn_time", "2026-05-28T20:27:17.000000Z"}}));
    _timekeeping.anchor_vorn_epoch = vorn;
    _timekeeping.anchor_utc_epoch = vorn - 37.0;
    _timekeeping.anchor_mono = mono;
    _timekeeping.last_served_epoch = vorn;
}

}  // namespace vornd::testing
