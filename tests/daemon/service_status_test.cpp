// The status line that the service manager shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vornd/daemon.h"

namespace vornd {
namespace {

// Each case maps a mode, the last success as restored and a quota grade to the exact status line:
// "unlimited" and "ok" add nothing, while any other grade appends "; quota" and its name.
TEST(ServiceStatusText, NamesTheModeAndAnyQuotaTrouble) {
    // A Json value, so the cases can also pass null, an empty string or a number in its place.
    const Json last_ok = "2026-12-15T22:25:55.231781+00:00";
    struct Case {
        Mode mode;
        Json last_ok;
        QuotaGrade quota;
        std::string expected;
    } cases[] = {
        {Mode::warming, nullptr, QuotaGrade::ok, "warming: no reading yet"},
        {Mode::warming, nullptr, QuotaGrade::exhausted, "warming: no reading yet; quota exhausted"},
        {Mode::live, last_ok, QuotaGrade::unlimited, "live"},
        {Mode::live, last_ok, QuotaGrade::ok, "live"},
        {Mode::live, last_ok, QuotaGrade::warning, "live; quota warning"},
        {Mode::live, last_ok, QuotaGrade::critical, "live; quota critical"},
        {Mode::live, last_ok, QuotaGrade::exhausted, "live; quota exhausted"},
        {Mode::holdover, last_ok, QuotaGrade::ok,
         "holdover since 2026-12-15T22:25:55.231781+00:00"},
        {Mode::holdover, last_ok, QuotaGrade::exhausted,
         "holdover since 2026-12-15T22:25:55.231781+00:00; quota exhausted"},
        // A cache file restored without a last success, or with a hand-edited one.
        {Mode::holdover, nullptr, QuotaGrade::ok, "holdover since no successful fetch"},
        {Mode::holdover, "", QuotaGrade::ok, "holdover since no successful fetch"},
        {Mode::holdover, 17, QuotaGrade::ok, "holdover since no successful fetch"},
        // A hand-edited text can't break the one-line protocol message.
        {Mode::holdover, "2026\nREADY=1", QuotaGrade::ok, "holdover since 2026 READY=1"},
    };
    // The trace names mode, last success and grade, so a failing case can be told apart from the
    // others.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + " / " + c.last_ok.dump() + " / " +
                     std::string(grade_name(c.quota)));
        EXPECT_EQ(service_status_text(c.mode, c.last_ok, c.quota), c.expected);
    }
}

}  // namespace
}  // namespace vornd
