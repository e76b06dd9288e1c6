// The power-cut contract, in process: the daemon's real fetches, /now answers, synced copies,
// floor reservations and usage saves run on the fake clock over a few hours that cross a
// month's end, on the in-memory file system, and the power is cut before every one of their
// file changes in turn. After each cut (everything unsynced dropped, a random part of it, or
// none) the daemon starts again on what is left, through its real start-up loads, and must hold:
// - the served floor at least every time an answer served once it was owed: an answer counts
//   once a synced copy taken after it is saved, or at once when it went out without a save
//   (at or below the reserved floor); at least every reserved floor saved; and at least every
//   time a reader of the model page computed (at the page's limit, which it reads on to after
//   the cut);
// - the request count of the month at least every request sent, and at most one more (the one
//   counted and saved just before it would have gone out);
// - the usage file and the synced copy, when there, whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/daemon/power_cut_day.h"
#include "tests/testing/memory_files.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

using power_cut::kFolder;
using power_cut::month_of;
using power_cut::Owed;
using PowerCut = power_cut::PowerCut;
using testing::MemoryFiles;
using Cut = MemoryFiles::Cut;

TEST_F(PowerCut, EveryCutOfADayOfFetchesAnswersAndAMonthsEndKeepsTheContract) {
    files_.keep_images();
    run_day(300, false);  // 22:30 to 00:10: the month ends on the way
    cut_everywhere();
}

TEST_F(PowerCut, EveryCutOfADayWithReservedAnswersKeepsTheContract) {
    settings_.set(&Config::FLOOR_RESERVATION_SEC, 30.0);
    files_.keep_images();
    run_day(300, true);
    cut_everywhere();
}

// With the model page the reserved floor is ahead of every answer, and readers compute up to it
// without asking the daemon.
TEST_F(PowerCut, EveryCutOfADayWithPageReadersKeepsTheContract) {
    settings_.set(&Config::SHM_FILE, std::string(kFolder) + "/page");
    settings_.set(&Config::SHM_RESERVE_SEC, 45.0);
    files_.keep_images();
    run_day(300, true, true);
    cut_everywhere();
    EXPECT_GT(page_reads_, 200u);
}

// Cut after cut, each restart going on from what the one before left (torn cache files,
// leftover temporaries, an older synced copy): what was owed before an earlier cut stays owed.
TEST_F(PowerCut, CutsInARowEachStartingFromWhatTheLastOneLeft) {
    settings_.set(&Config::FLOOR_RESERVATION_SEC, 30.0);
    std::mt19937 rng(22);
    for (int round = 0; round < 40; ++round) {
        files_.keep_images();
        run_day(12, round % 2 == 1);
        std::vector<MemoryFiles::Image> images = files_.take_images();
        ASSERT_FALSE(images.empty());
        const MemoryFiles::Image image = images[rng() % images.size()];
        std::string wrong = restart(image, Cut::random, static_cast<uint32_t>(rng()));
        ASSERT_EQ(wrong, "") << "round " << round << ", cut before change " << image.change;
        // Nothing after the cut happened; what was owed before it still is.
        owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                                   [&](const Owed& o) { return o.change > image.change; }),
                    owed_.end());
        answered_ = 0;
        // A request counted and saved but never sent stays counted: as if sent.
        for (int64_t i = 0; i < surplus_; ++i)
            owed_.push_back({files_.changes(), 0, month_of(wall_now_micros())});
    }
    EXPECT_GT(floors_owed_, 30u);
}

}  // namespace
}  // namespace vornd
