// The status line that the service manager shows.
#include <gtest/gtest.h>

#include "vornd/daemon.h"

namespace vornd {
namespace {

TEST(ServiceStatusText, NamesTheModeAndAnyQuotaTrouble) {
    const Json last_ok = "2026-12-15T22:25:55.231781+00:00";
    struct Case {
        std::string_view mode;
        Json last_ok;
        std::string_view quota;
        std::string expected;
    } cases[] = {
        {"warming", nullptr, "ok", "warming: no reading yet"},
        {"warming", nullptr, "exhausted", "warming: no reading yet; quota exhausted"},
        {"live", last_ok, "unlimited", "live"},
        {"live", last_ok, "ok", "live"},
        {"live", last_ok, "warning", "live; quota warning"},
        {"live", last_ok, "critical", "live; quota critical"},
        {"live", last_ok, "exhausted", "live; quota exhausted"},
        {"holdover", last_ok, "ok", "holdover since 2026-12-15T22:25:55.231781+00:00"},
        {"holdover", last_ok, "exhausted",
         "holdover since 2026-12-15T22:25:55.231781+00:00; quota exhausted"},
        // A cache file restored without a last success, or with a hand-edited one.
        {"holdover", nullptr, "ok", "holdover since no successful fetch"},
        {"holdover", "", "ok", "holdover since no successful fetch"},
        {"holdover", 17, "ok", "holdover since no successful fetch"},
        // A hand-edited text can't break the one-line protocol message.
        {"holdover", "2026\nREADY=1", "ok", "holdover since 2026 READY=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " / " + c.last_ok.dump() + " / " + std::string(c.quota));
        EXPECT_EQ(service_status_text(c.mode, c.last_ok, c.quota), c.expected);
    }
}

}  // namespace
}  // namespace vornd
