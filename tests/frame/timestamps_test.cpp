// The text forms of instants: exact rounding when writing, the accepted forms when reading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/frame/timestamps.h"

namespace vornd {
namespace {

using testing::utc_micros;

// Wraps parse_iso_epoch for the tests that read a text and adds one rule to each of them: whenever
// the read fails, the error text must be filled.
std::optional<double> parse(const Json& value) {
    std::string error;
    auto epoch = parse_iso_epoch(value, &error);
    if (!epoch) {
        EXPECT_FALSE(error.empty()) << "a failure comes with a description";
    }
    return epoch;
}

// ---- Writing: iso_from_epoch ---------------------------------------------------------------

struct EpochText {
    double epoch;
    const char* text;
};
// gtest calls this to name a failing parameter; 17 significant digits tell any two doubles apart,
// so a near-tie input shows as the exact double it is.
void PrintTo(const EpochText& c, std::ostream* out) {
    *out << std::setprecision(17) << c.epoch << " -> " << c.text;
}

// Each EpochText case requires iso_from_epoch to write exactly its text, with six fraction digits
// and the trailing Z.
class IsoFromEpoch : public ::testing::TestWithParam<EpochText> {};

TEST_P(IsoFromEpoch, WritesTheZFormRoundedToTheMicrosecondHalvesToEven) {
    EXPECT_EQ(iso_from_epoch(GetParam().epoch), GetParam().text) << GetParam().epoch;
}

// Worked ties: 0.0000015, 0.0000025 and 0.0000005 scale to about 1.5, 2.5 and 0.5 microseconds and
// round to 2, 2 and 0. For carries, 0.9999995 gives 999999.5, which rounds to the even 1000000 and
// becomes the next second; -0.0000004 splits into -1 and 0.9999996, whose rounding carries back to
// 00:00:00 of 1970.
INSTANTIATE_TEST_SUITE_P(
    Rounding, IsoFromEpoch,
    ::testing::Values(
        // The fraction is scaled in double precision and rounded halves to even.
        EpochText{0.0000015, "1970-01-01T00:00:00.000002Z"},
        EpochText{0.0000025, "1970-01-01T00:00:00.000002Z"},
        EpochText{0.0000005, "1970-01-01T00:00:00.000000Z"},
        EpochText{0.0000035, "1970-01-01T00:00:00.000004Z"},
        // A fraction that rounds to 1,000,000 carries into the next second.
        EpochText{0.9999995, "1970-01-01T00:00:01.000000Z"},
        EpochText{59.9999999, "1970-01-01T00:01:00.000000Z"},
        EpochText{86399.9999996, "1970-01-02T00:00:00.000000Z"},
        // Whole seconds still write six fraction digits.
        EpochText{0.0, "1970-01-01T00:00:00.000000Z"},
        EpochText{-0.0, "1970-01-01T00:00:00.000000Z"},
        EpochText{1.0, "1970-01-01T00:00:01.000000Z"},
        EpochText{1767225600.0, "2026-01-01T00:00:00.000000Z"},
        // Negative epochs split off the floor: the fraction counts forward from it.
        EpochText{-0.5, "1969-12-31T23:59:59.500000Z"},
        EpochText{-1.0, "1969-12-31T23:59:59.000000Z"},
        EpochText{-0.000001, "1969-12-31T23:59:59.999999Z"},
        EpochText{-0.0000004, "1970-01-01T00:00:00.000000Z"},
        EpochText{-86400.25, "1969-12-30T23:59:59.750000Z"}));

// At these magnitudes a double's spacing is 2^-22 s, about 0.24 microseconds, so the error from
// scaling the whole value is large enough to move a result across a half-microsecond boundary.
INSTANTIATE_TEST_SUITE_P(
    PresentDay, IsoFromEpoch,
    ::testing::Values(
        EpochText{1767225600.5, "2026-01-01T00:00:00.500000Z"},
        EpochText{1772323199.999999, "2026-02-28T23:59:59.999999Z"},
        EpochText{1709164800.25, "2024-02-29T00:00:00.250000Z"},
        // Values for which scaling the whole epoch by 1,000,000 would give another microsecond.
        EpochText{1767225600.0000014, "2026-01-01T00:00:00.000001Z"},
        EpochText{1827617603.8596194, "2027-11-30T23:33:23.859619Z"},
        EpochText{1829797630.4108055, "2027-12-26T05:07:10.410805Z"},
        EpochText{1773778485.9239814, "2026-03-17T20:14:45.923981Z"},
        EpochText{1853778323.6978946, "2028-09-28T18:25:23.697895Z"},
        EpochText{1797328219.8425505, "2026-12-15T09:50:19.842551Z"},
        EpochText{1866324564.4868815, "2029-02-20T23:29:24.486881Z"}));

// The ends of the four-digit years, years written with leading zeros, and 2000-02-29, the leap day
// of a century year divisible by 400.
INSTANTIATE_TEST_SUITE_P(FourDigitYears, IsoFromEpoch,
                         ::testing::Values(EpochText{-62135596800.0, "0001-01-01T00:00:00.000000Z"},
                                           EpochText{-30641760000.0, "0999-01-01T00:00:00.000000Z"},
                                           EpochText{253402300799.0, "9999-12-31T23:59:59.000000Z"},
                                           EpochText{951782400.0, "2000-02-29T00:00:00.000000Z"}));

// ---- Writing: utcnow_iso and current_period_start_iso ---------------------------------------

class ClockTexts : public ::testing::Test {
  protected:
    // Tests here install a fake clock; putting the real one back after each keeps later tests from
    // reading a frozen time.
    void TearDown() override { use_real_clock(); }
};

TEST_F(ClockTexts, UtcnowIsoIsTheOffsetFormToTheMicrosecond) {
    // The second argument is the wall time in microseconds: 7 shows as .000007, and the -1 below
    // writes the last microsecond of 1969, so a negative time floors to the earlier second rather
    // than truncating toward zero.
    set_fake_clock(5.0, utc_micros(2026, 3, 7, 4, 5, 6, 7));
    EXPECT_EQ(utcnow_iso(), "2026-03-07T04:05:06.000007+00:00");
    set_fake_clock(5.0, utc_micros(2026, 3, 7));
    EXPECT_EQ(utcnow_iso(), "2026-03-07T00:00:00.000000+00:00");
    set_fake_clock(5.0, -1);
    EXPECT_EQ(utcnow_iso(), "1969-12-31T23:59:59.999999+00:00");
}

TEST_F(ClockTexts, UtcnowIsoOfTheRealClockHasTheFixedLayout) {
    std::string text = utcnow_iso();
    // 32 characters: 19 for the date and time, the point, six fraction digits, and the six of
    // +00:00, which therefore starts at index 26.
    ASSERT_EQ(text.size(), 32u) << text;
    for (size_t i : {4u, 7u}) EXPECT_EQ(text[i], '-') << text;
    EXPECT_EQ(text[10], 'T') << text;
    EXPECT_EQ(text[19], '.') << text;
    EXPECT_EQ(text.substr(26), "+00:00") << text;
}

struct MonthCase {
    int64_t wall_micros;
    const char* period;
};

// Each case pairs a wall time with the first instant of its UTC month: the last microsecond of a
// month, 2028-02-29 included, stays in it, and -1 microsecond lands in December 1969. The month
// text carries no fraction, unlike utcnow_iso.
TEST_F(ClockTexts, CurrentPeriodStartNamesTheUtcMonthUpToItsLastMicrosecond) {
    const MonthCase cases[] = {
        {utc_micros(2026, 1, 31, 23, 59, 59, 999999), "2026-01-01T00:00:00+00:00"},
        {utc_micros(2026, 2, 1), "2026-02-01T00:00:00+00:00"},
        {utc_micros(2028, 2, 29, 23, 59, 59, 999999), "2028-02-01T00:00:00+00:00"},
        {utc_micros(2028, 3, 1), "2028-03-01T00:00:00+00:00"},
        {utc_micros(2026, 12, 31, 23, 59, 59, 999999), "2026-12-01T00:00:00+00:00"},
        {utc_micros(2027, 1, 1), "2027-01-01T00:00:00+00:00"},
        {utc_micros(2026, 6, 15, 12), "2026-06-01T00:00:00+00:00"},
        {0, "1970-01-01T00:00:00+00:00"},
        {-1, "1969-12-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        set_fake_clock(0.0, c.wall_micros);
        EXPECT_EQ(current_period_start_iso(), c.period) << c.wall_micros;
    }
}

// ---- Reading: parse_iso_epoch ---------------------------------------------------------------

struct TextEpoch {
    const char* text;
    int64_t micros;  // microseconds since the epoch
};
void PrintTo(const TextEpoch& c, std::ostream* out) {
    *out << c.text << " -> " << c.micros << " us";
}

class ParseIsoEpoch : public ::testing::TestWithParam<TextEpoch> {};

// Each text is read two ways: parse_iso_epoch must give exactly micros / 1e6 as a double, and
// parse_iso_instant the integer microseconds, with had_offset true because every Forms text ends
// in Z or an offset.
TEST_P(ParseIsoEpoch, ReadsTheInstant) {
    auto epoch = parse(GetParam().text);
    ASSERT_TRUE(epoch.has_value()) << GetParam().text;
    EXPECT_EQ(*epoch, static_cast<double>(GetParam().micros) / 1e6) << GetParam().text;
    std::string error;
    auto instant = parse_iso_instant(GetParam().text, &error);
    ASSERT_TRUE(instant.has_value());
    EXPECT_EQ(instant->micros, GetParam().micros);
    EXPECT_TRUE(instant->had_offset);
}

// An offset is subtracted to reach UTC: 03:02:01+02:00 gives 01:02:01, 03:02:01-05:30 gives
// 08:32:01, and 2026-12-31T23:00:00-01:00 crosses into 2027. Seconds may be left out, a space may
// stand for T, and -00:00 reads as UTC.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseIsoEpoch,
    ::testing::Values(
        TextEpoch{"2026-05-04T03:02:01Z", utc_micros(2026, 5, 4, 3, 2, 1)},
        TextEpoch{"2026-05-04 03:02:01Z", utc_micros(2026, 5, 4, 3, 2, 1)},
        TextEpoch{"2026-05-04T03:02Z", utc_micros(2026, 5, 4, 3, 2)},
        TextEpoch{"2026-05-04T03:02+00:00", utc_micros(2026, 5, 4, 3, 2)},
        TextEpoch{"2026-05-04T03:02:01+00:00", utc_micros(2026, 5, 4, 3, 2, 1)},
        // Fractions of one to nine digits; digits past the sixth are dropped, not rounded.
        TextEpoch{"2026-05-04T03:02:01.5Z", utc_micros(2026, 5, 4, 3, 2, 1, 500000)},
        TextEpoch{"2026-05-04T03:02:01.12Z", utc_micros(2026, 5, 4, 3, 2, 1, 120000)},
        TextEpoch{"2026-05-04T03:02:01.123Z", utc_micros(2026, 5, 4, 3, 2, 1, 123000)},
        TextEpoch{"2026-05-04T03:02:01.000001Z", utc_micros(2026, 5, 4, 3, 2, 1, 1)},
        TextEpoch{"2026-05-04T03:02:01.123456Z", utc_micros(2026, 5, 4, 3, 2, 1, 123456)},
        TextEpoch{"2026-05-04T03:02:01.1234567Z", utc_micros(2026, 5, 4, 3, 2, 1, 123456)},
        TextEpoch{"2026-05-04T03:02:01.123456789Z", utc_micros(2026, 5, 4, 3, 2, 1, 123456)},
        TextEpoch{"2026-05-04T03:02:01.999999999Z", utc_micros(2026, 5, 4, 3, 2, 1, 999999)},
        // Offsets give that exact instant.
        TextEpoch{"2026-05-04T03:02:01+02:00", utc_micros(2026, 5, 4, 1, 2, 1)},
        TextEpoch{"2026-05-04T03:02:01-05:30", utc_micros(2026, 5, 4, 8, 32, 1)},
        TextEpoch{"2026-05-04T00:30:00+01:00", utc_micros(2026, 5, 3, 23, 30)},
        TextEpoch{"2026-12-31T23:00:00-01:00", utc_micros(2027, 1, 1)},
        TextEpoch{"2026-05-04T03:02:01.25-00:00", utc_micros(2026, 5, 4, 3, 2, 1, 250000)},
        TextEpoch{"2028-02-29T12:00:00Z", utc_micros(2028, 2, 29, 12)},
        TextEpoch{"1969-12-31T23:59:59.5Z", -500000}, TextEpoch{"1970-01-01T00:00:00Z", 0}));

TEST(ParseIsoEpochFails, OnAnythingButATimeText) {
    // Among the refusals: an offset without a colon or without minutes, 24:00 and the leap second
    // 23:59:60, year 0000, an offset of 24 hours, and any leading or trailing space.
    const Json bad[] = {
        // Not text at all.
        nullptr, 1767225600, 1767225600.5, true, Json::array({"2026-01-01T00:00:00Z"}),
        Json::object({{"vorn_time", "2026-01-01T00:00:00Z"}}),
        // Garbage and near misses.
        "", "garbage", "now", "2026", "2026-01", "26-01-01", "2026-1-01", "2026/01/01",
        "2026-01-01T", "2026-01-01T1", "2026-01-01T10", "2026-01-01T10:0",
        "2026-01-01T10:00:", "2026-01-01T10:00:0", "2026-01-01T10:00:00.", "2026-01-01T10:00:00.Z",
        "2026-01-01X10:00:00", " 2026-01-01T10:00:00Z", "2026-01-01T10:00:00+0200",
        "2026-01-01T10:00:00+02", "2026-01-01T10:00:00+2:00", "2026-01-01T10:00:00ZZ",
        // No such date or time of day.
        "2026-02-30", "2026-02-29T00:00:00Z", "2026-13-01", "2026-00-10", "2026-04-31",
        "0000-01-01", "2026-01-01T24:00:00Z", "2026-01-01T24:00Z", "2026-01-01T23:60:00Z",
        "2026-01-01T23:59:60Z", "2026-01-01T10:00:00+24:00",
        // An offset after a date only, and trailing text.
        "2026-01-01Z", "2026-01-01+02:00", "2026-01-01T10:00:00Z ", "2026-01-01T10:00:00Zjunk",
        "2026-01-01T10:00:00+00:00:00", "2026-01-01 ", "2026-01-01T10:00:00.5x"};
    for (const auto& value : bad) {
        std::string error;
        // json_text prints the input for the failure message, since several inputs are not
        // strings.
        EXPECT_FALSE(parse_iso_epoch(value, &error).has_value()) << json_text(value);
        EXPECT_FALSE(error.empty()) << json_text(value);
    }
}

// Every instant read lies in the years 0001 to 9999 in UTC, whatever the text's own date says:
// an offset can carry the first or the last day of that range out of it, where no text the
// daemon writes can name it. The last microseconds of 9999, which a double rounds up to year
// 10000, read as the last double below it.
TEST(ParseIsoEpochRange, InstantsOutsideTheYears0001To9999InUtcAreRefused) {
    // Near 2.5e11 seconds the spacing of doubles is 2^-15 s, about 30.5 microseconds, so last is
    // kEndEpoch - 0.000030517578125; its fraction 0.999969482... scales to 999969.48 and is
    // written as .999969 at the end.
    const double last = std::nextafter(kEndEpoch, 0.0);
    struct Case {
        const char* text;
        std::optional<double> epoch;  // nullopt: refused
    };
    // Offsets move the instant across the range ends: 00:59:00+00:59 is exactly 00:00:00 UTC of
    // year 0001, while midnight at +00:01 is a minute before it; 00:00:59-23:59 is 23:59:59 UTC on
    // the last day, and 23:59:00-00:01 is 00:00:00 of year 10000.
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", kFirstEpoch},
        {"0001-01-01T00:59:00+00:59", kFirstEpoch},
        {"0001-01-01T00:00:00+00:01", std::nullopt},
        {"0001-01-01T00:58:59.999999+00:59", std::nullopt},
        {"9999-12-31T23:59:59Z", kEndEpoch - 1.0},
        {"9999-12-31T23:59:59.999999Z", last},
        {"9999-12-31T00:00:59-23:59", kEndEpoch - 1.0},
        {"9999-12-31T23:59:59-23:59", std::nullopt},
        {"9999-12-31T23:59:00-00:01", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        auto epoch = parse_iso_epoch(Json(c.text), &error);
        if (!c.epoch) {
            EXPECT_FALSE(epoch) << c.text;
            // A refusal for range must say so in this wording, so that a format error can't pass
            // for it.
            EXPECT_NE(error.find("outside the years 0001 to 9999"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(epoch) << c.text << ": " << error;
        EXPECT_EQ(*epoch, *c.epoch) << c.text;
        EXPECT_TRUE(epoch_in_range(*epoch)) << c.text;
        // Whatever is read can be written, and reads back.
        std::string written = iso_from_epoch(*epoch);
        EXPECT_TRUE(parse_iso_epoch(Json(written), &error)) << c.text << " -> " << written;
    }
    EXPECT_EQ(iso_from_epoch(last), "9999-12-31T23:59:59.999969Z");
    // kEndEpoch itself is out while kFirstEpoch is in, so the range is half-open; clamping sends
    // values above it to last and values below it to kFirstEpoch, and NaN counts as out of range.
    EXPECT_EQ(clamp_epoch_to_range(kEndEpoch + 86400.0), last);
    EXPECT_EQ(clamp_epoch_to_range(kFirstEpoch - 1.0), kFirstEpoch);
    EXPECT_FALSE(epoch_in_range(kEndEpoch));
    EXPECT_FALSE(epoch_in_range(std::nan("")));
}

// ---- Round trips ------------------------------------------------------------------------------

TEST(RoundTrip, ZFormTextOfAPresentDayInstantReadsAndWritesBackTheSame) {
    // A fixed seed makes every run draw the same 200000 instants between 2020 and 2040, so a
    // failure repeats.
    std::mt19937_64 random(20260101);
    std::uniform_int_distribution<int64_t> micros(utc_micros(2020, 1, 1), utc_micros(2040, 1, 1));
    for (int i = 0; i < 200000; ++i) {
        std::string offset_form = iso_offset_from_micros(micros(random));
        // The first 26 characters of the offset form run through the six fraction digits, and
        // adding Z gives the form iso_from_epoch writes; with doubles spaced near 0.24
        // microseconds here, each microsecond must come back unchanged.
        std::string z_form = offset_form.substr(0, 26) + "Z";
        auto epoch = parse(z_form);
        ASSERT_TRUE(epoch.has_value()) << z_form;
        ASSERT_EQ(iso_from_epoch(*epoch), z_form);
    }
}

TEST(RoundTrip, AllThreeWrittenFormsReadBackToTheirInstant) {
    const int64_t instants[] = {utc_micros(2026, 1, 31, 23, 59, 59, 999999),
                                utc_micros(2026, 7, 4, 12, 0, 0, 1), utc_micros(2031, 3, 1), 0,
                                -1500000};
    // Covers a month's last microsecond, one microsecond past noon, a month start, the epoch, and
    // 1.5 s before it.
    for (int64_t micros : instants) {
        set_fake_clock(0.0, micros);
        // Offset form.
        auto offset = parse(utcnow_iso());
        ASSERT_TRUE(offset.has_value());
        EXPECT_EQ(*offset, static_cast<double>(micros) / 1e6) << utcnow_iso();
        // Z form.
        double epoch = static_cast<double>(micros) / 1e6;
        auto z = parse(iso_from_epoch(epoch));
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(*z, epoch) << iso_from_epoch(epoch);
        // Month-start form.
        auto month = parse(current_period_start_iso());
        ASSERT_TRUE(month.has_value());
        EXPECT_LE(*month, epoch);
        // substr(8, 18) takes the day through the fraction, 18 characters that must read
        // 01T00:00:00.000000; substr(0, 7) is the year and month, which must match utcnow_iso's.
        EXPECT_EQ(iso_from_epoch(*month).substr(8, 18), "01T00:00:00.000000")
            << current_period_start_iso();
        EXPECT_EQ(iso_from_epoch(*month).substr(0, 7), utcnow_iso().substr(0, 7));
    }
    // Back to the real clock, since this test is outside the ClockTexts fixture that would do it
    // in TearDown.
    use_real_clock();
}

// ---- Local time ---------------------------------------------------------------------------------

// Runs a test under a fixed zone two hours ahead of UTC, without daylight saving time.
class LocalTime : public ::testing::Test {
  private:
    testing::FixedZone zone_;
};

// Under UTC+2 an offsetless 10:20:30 is 08:20:30 UTC, so each Z reading is 7200 s later; the same
// gap in January and July shows no seasonal change.
TEST_F(LocalTime, ATextWithoutAnOffsetIsTheHostsLocalTime) {
    const char* texts[] = {"2026-01-15T10:20:30", "2026-07-15T10:20:30.654321", "2026-07-15 10:20",
                           "2026-03-29T03:30:00", "1970-01-01T01:00:00"};
    for (const char* text : texts) {
        auto local = parse(text);
        auto utc = parse(std::string(text) + "Z");
        ASSERT_TRUE(local && utc) << text;
        EXPECT_EQ(*utc - *local, 7200.0) << text;
        std::string error;
        auto instant = parse_iso_instant(text, &error);
        ASSERT_TRUE(instant.has_value());
        EXPECT_FALSE(instant->had_offset);
    }
}

// Two hours ahead of UTC, the first two hours of year 0001 lie in year 0000 in UTC.
TEST_F(LocalTime, ALocalTimeOutsideTheYears0001To9999InUtcIsRefused) {
    // 01:59:59 local is 23:59:59 UTC on the last day of year 0000 and is refused, while 02:00:00
    // local is exactly kFirstEpoch; at the other end, 23:59:59 local is 21:59:59 UTC, well inside
    // the range.
    EXPECT_FALSE(parse("0001-01-01T01:59:59"));
    auto first = parse("0001-01-01T02:00:00");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, kFirstEpoch);
    EXPECT_TRUE(parse("9999-12-31T23:59:59"));
}

TEST_F(LocalTime, ADateAloneIsLocalMidnight) {
    auto date = parse("2026-05-04");
    ASSERT_TRUE(date.has_value());
    // Local midnight of 2026-05-04 at UTC+2 is 22:00 UTC the day before.
    EXPECT_EQ(*date, static_cast<double>(utc_micros(2026, 5, 3, 22)) / 1e6);
    auto midnight = parse("2026-05-04T00:00:00");
    ASSERT_TRUE(midnight.has_value());
    EXPECT_EQ(*date, *midnight);
}

TEST_F(LocalTime, OneSecondBeforeTheEpochIsReadAsSuch) {
    // mktime's answer of -1 is a real instant here, not a failure.
    auto local = parse("1970-01-01T01:59:59");
    ASSERT_TRUE(local.has_value());
    // 01:59:59 local is 23:59:59 UTC on the last day of 1969, one second before the epoch.
    EXPECT_EQ(*local, -1.0);
}

TEST_F(LocalTime, FractionDigitsPastTheSixthAreDroppedInLocalTimeToo) {
    // The seventh digit is dropped, so .9999999 stays at 999999 microseconds instead of carrying
    // into the next second.
    auto local = parse("2026-05-04T00:00:00.9999999");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, static_cast<double>(utc_micros(2026, 5, 3, 22, 0, 0, 999999)) / 1e6);
}

// ---- round3 -----------------------------------------------------------------------------------

struct Rounded {
    double value;
    double rounded;
};

// Worked ties: 0.0625 is exactly 1/16, so scaled by 1000 it is exactly 62.5 and goes to the even
// 62, while 0.1875 gives 187.5 and goes to 188. 2.5e-4 gives 0.25 thousandths and rounds to 0, and
// 44.9999 gives 44999.9 and rounds to 45000.
TEST(Round3, TakesTheNearestMultipleOfAThousandthHalvesToEvenOnTheExactBinaryValue) {
    const Rounded cases[] = {
        {0.0, 0.0},
        {1.0, 1.0},
        {2.5e-4, 0.0},
        {0.0004999, 0.0},
        // Exact binary ties go to the even thousandth.
        {0.0625, 0.062},
        {0.1875, 0.188},
        {0.3125, 0.312},
        {0.4375, 0.438},
        {1.0625, 1.062},
        {-0.0625, -0.062},
        {-0.1875, -0.188},
        // Decimal "ties" are decided by the binary value: 0.0005 and 0.0125 lie above the tie,
        // 1.0005 below it.
        {0.0005, 0.001},
        {0.0125, 0.013},
        {0.0015, 0.002},
        {1.0005, 1.0},
        {2.0005, 2.001},
        {44.9999, 45.0},
        {180.0004, 180.0},
        {-3.14159, -3.142},
        {123456789.0004, 123456789.0},
    };
    for (const auto& c : cases) EXPECT_EQ(round3(c.value), c.rounded) << c.value;
    // 7e15 is above 2^52, where every double is a whole number, so it must come back unchanged;
    // NaN must stay NaN.
    EXPECT_EQ(round3(7e15), 7e15);
    EXPECT_TRUE(std::isnan(round3(std::nan(""))));
}

}  // namespace
}  // namespace vornd
