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

// A shared reading whose instants leave the years 0001 to 9999, as it stands or carried forward
// by its age, is refused with the reason: its text would be one no start-up reads back.
TEST(SharedReadingAdvance, RefusesInstantsOutsideTheYears0001To9999) {
    struct Case {
        const char* vorn_time;
        double age;
        bool refused;
    };
    const Case cases[] = {
        {"9999-12-31T23:59:59-23:59", 0.0, true},
        {"9999-12-31T23:59:58Z", 2.5, true},
        {"9999-12-31T23:59:58Z", 1.5, false},
    };
    for (const Case& c : cases) {
        std::string error;
        auto advanced = reading_advanced(Json{{"vorn_time", c.vorn_time}}, c.age, &error);
        EXPECT_EQ(!advanced, c.refused) << c.vorn_time << " + " << c.age;
        if (c.refused) {
            EXPECT_NE(error.find("outside the years 0001 to 9999"), std::string::npos) << error;
        } else {
            EXPECT_EQ((*advanced)["vorn_time"], "9999-12-31T23:59:59.500000Z");
        }
    }
}

}  // namespace
}  // namespace vornd
