// A shared reading carried forward by its age before it is installed.
#include <gtest/gtest.h>

#include "vornd/upstream/detail.h"

namespace vornd {
namespace {

TEST(SharedReadingAdvance, MovesBothTimesOnByTheAgeAndKeepsTheRest) {
    Json reading = {{"vorn_time", "2026-12-15T09:00:37.000000Z"},
                    {"utc_time", "2026-12-15T09:00:00.000000Z"},
                    {"source", "vorn-standin"}};
    std::string error;
    auto advanced = reading_advanced(reading, 1.25, &error);
    ASSERT_TRUE(advanced) << error;
    EXPECT_EQ((*advanced)["vorn_time"], "2026-12-15T09:00:38.250000Z");
    EXPECT_EQ((*advanced)["utc_time"], "2026-12-15T09:00:01.250000Z");
    EXPECT_EQ((*advanced)["source"], "vorn-standin");

    // No utc_time stays none; an unreadable time or a reading that is no object is refused.
    auto bare = reading_advanced(Json{{"vorn_time", "2026-12-15T09:00:37Z"}}, 0.5, &error);
    ASSERT_TRUE(bare) << error;
    EXPECT_FALSE(bare->contains("utc_time"));
    EXPECT_EQ(reading_advanced(Json{{"vorn_time", "soon"}}, 0.5, &error), std::nullopt);
    EXPECT_NE(error.find("vorn_time"), std::string::npos);
    EXPECT_EQ(reading_advanced(Json::array(), 0.5, &error), std::nullopt);
}

}  // namespace
}  // namespace vornd
