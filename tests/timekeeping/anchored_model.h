// What the timekeeping tests of things built on a model share: a model set straight into the
// state, rather than made by readings, and the check that no slew is left in it.
#pragma once

#include <gtest/gtest.h>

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

// No slew in progress, and none of its fields left over.
inline void expect_no_slew() {
    EXPECT_FALSE(_timekeeping.slew_start_mono.has_value());
    EXPECT_FALSE(_timekeeping.slew_end_mono.has_value());
    EXPECT_EQ(_timekeeping.slew_total_sec, 0.0);
    EXPECT_EQ(_timekeeping.slew_rate, 0.0);
}

}  // namespace vornd::testing
