// Settings: the number readers and read_config over a fake environment.
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/frame/frame.h"
#include "vornd/frame/settings.h"

namespace vornd {
namespace {

// ---------------------------------------------------------------------------------------------
// Number readers

struct IntCase {
    const char* text;
    std::optional<int64_t> expected;
};

TEST(ParseIntSetting, ReadsDecimalIntegersAndRejectsEverythingElse) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const IntCase cases[] = {
        {"0", 0},
        {"9095", 9095},
        {"-5", -5},
        {"+5", 5},
        {"-0", 0},
        {"010", 10},  // decimal, never octal
        {"  42", 42},
        {"42  ", 42},
        {" \t\n42\r\n\v\f", 42},
        {" +7 ", 7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        // Not integers:
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"++1", std::nullopt},
        {"--1", std::nullopt},
        {"+ 1", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1_000", std::nullopt},
        {"1,000", std::nullopt},
        // Outside the 64-bit range: refused, never wrapped.
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(parse_int_setting(c.text), c.expected) << "text: \"" << c.text << "\"";
    }
}

struct DoubleSettingCase {
    const char* text;
    std::optional<double> expected;
};

TEST(ParseDoubleSetting, ReadsDecimalNumbersAndRejectsEverythingElse) {
    const DoubleSettingCase cases[] = {
        {"30", 30.0},
        {"0.25", 0.25},
        {"-3.5", -3.5},
        {"+2", 2.0},
        {"+0.5", 0.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"010", 10.0},
        {"1e3", 1000.0},
        {"1E3", 1000.0},
        {"1e+3", 1000.0},
        {"2.5e-1", 0.25},
        {"-1e-6", -1e-6},
        {"+1e2", 100.0},
        {"  10  ", 10.0},
        {"\t0.000001\n", 0.000001},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        // Not numbers:
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"abc", std::nullopt},
        {"10s", std::nullopt},
        {"1 0", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"--1", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e3", std::nullopt},
        {"1e3.5", std::nullopt},
        {"0x10", std::nullopt},
        {"0x1p3", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"infinity", std::nullopt},
        {"INF", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"1e400", std::nullopt},  // does not fit a double
        {"1e-400", 0.0},          // too small for a double: the nearest one
        {"-1e-400", -0.0},
        {"4e-320", 4e-320},  // subnormal
    };
    for (const DoubleSettingCase& c : cases) {
        EXPECT_EQ(parse_double_setting(c.text), c.expected) << "text: \"" << c.text << "\"";
    }
}

// ---------------------------------------------------------------------------------------------
// read_config

// A fake environment; variables not in the map are unset.
struct FakeEnv {
    std::map<std::string, std::string> vars;
    EnvLookup lookup() const {
        return [this](const char* name) -> const char* {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    }
};

// read_config and api_key_present work from the process-wide config: keep each test's changes
// from leaking into the next.
class ReadConfig : public ::testing::Test {
  protected:
    bool read(const FakeEnv& env, Config* out, std::string* error) {
        return read_config(env.lookup(), out, error);
    }
    // Reads env into the process-wide settings, as start-up does.
    bool read_and_install(const FakeEnv& env, std::string* error) {
        Config c = config;
        if (!read(env, &c, error)) return false;
        settings_.use(std::move(c));
        return true;
    }

    testing::ConfigOverride settings_;
};

TEST_F(ReadConfig, UnsetVariablesGiveTheDefaults) {
    Config c;
    std::string error;
    ASSERT_TRUE(read(FakeEnv{}, &c, &error)) << error;
    EXPECT_EQ(c.API_URL.rfind("https://", 0), 0u) << c.API_URL;
    EXPECT_TRUE(c.API_URL.ends_with("/time")) << c.API_URL;
    EXPECT_EQ(c.API_KEY, std::nullopt);
    EXPECT_EQ(c.BIND_HOST, "127.0.0.1");
    EXPECT_EQ(c.BIND_PORT, 9095);
    EXPECT_EQ(c.CACHE_FILE, "vorn_cache.json");
    EXPECT_EQ(c.USAGE_FILE, "vorn_usage.json");
    EXPECT_EQ(c.ACTIVE_REFRESH_SEC, 30.0);
    EXPECT_EQ(c.IDLE_REFRESH_SEC, 120.0);
    EXPECT_EQ(c.HOLDOVER_RETRY_SEC, 10.0);
    EXPECT_EQ(c.IDLE_AFTER_SEC, 60.0);
    EXPECT_EQ(c.MIN_FETCH_INTERVAL_SEC, 0.0) << "the guard is off unless asked for";
    EXPECT_EQ(c.REQUESTS_LIMIT, 0);
    EXPECT_EQ(c.HTTP_TIMEOUT, 10.0);
    EXPECT_EQ(c.MAX_SLEW_RATE, 0.25);
    EXPECT_EQ(c.CA_FILE, std::nullopt);
    EXPECT_EQ(c.LOG_LEVEL, LogLevel::info);
    EXPECT_EQ(c.SHM_FILE, std::nullopt);
    EXPECT_EQ(c.SHM_RESERVE_SEC, 1.0);
    EXPECT_EQ(c.FLOOR_RESERVATION_SEC, std::nullopt);
    EXPECT_EQ(c.FLEET_ETCD, std::nullopt);
    EXPECT_EQ(c.FLEET_NAME, "vornd");
    EXPECT_EQ(c.FLEET_OFFLINE_REQUESTS, 10);
    EXPECT_EQ(c.FLEET_SHARED_READINGS, 1);
    for (auto field : {&Config::FLEET_CA_FILE, &Config::FLEET_CERT_FILE, &Config::FLEET_KEY_FILE,
                       &Config::FLEET_USER, &Config::FLEET_PASSWORD})
        EXPECT_EQ(c.*field, std::nullopt);
    EXPECT_TRUE(error.empty());
}

// The texts start-up ends with, whole: operators and scripts match on them.
TEST_F(ReadConfig, EachKindRefusesWithItsOwnWholeMessage) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"VORN_BIND_PORT", "80x", "VORN_BIND_PORT is not an integer: \"80x\""},
        {"VORN_FLEET_SHARED_READINGS", "yes",
         "VORN_FLEET_SHARED_READINGS is not an integer: \"yes\""},
        {"VORN_ACTIVE_REFRESH_SEC", "", "VORN_ACTIVE_REFRESH_SEC is not a number: \"\""},
        {"VORN_MAX_SLEW_RATE", "fast", "VORN_MAX_SLEW_RATE is not a number: \"fast\""},
        {"VORN_FLOOR_RESERVATION_SEC", "1s", "VORN_FLOOR_RESERVATION_SEC is not a number: \"1s\""},
        {"VORN_DELAY_COMPENSATION", "yes", "VORN_DELAY_COMPENSATION is not 0 or 1: \"yes\""},
        {"VORN_LOG_LEVEL", "loud",
         "VORN_LOG_LEVEL is not one of error, warning, info, debug: \"loud\""},
        {"VORN_FLEET_ETCD", "http://u:pw@h:2379",
         "VORN_FLEET_ETCD: an endpoint holds a user or a password (user:password@host); give "
         "them as VORN_FLEET_USER and VORN_FLEET_PASSWORD (or the vorn_fleet_password "
         "credential) instead"},
        {"VORN_FLEET_ETCD", "ftp://h:2379",
         "VORN_FLEET_ETCD: every endpoint begins with http:// or https:// (lower case)"},
    };
    for (const Case& c : cases) {
        Config out;
        std::string error;
        EXPECT_FALSE(read(FakeEnv{{{c.name, c.text}}}, &out, &error)) << c.name;
        EXPECT_EQ(error, c.message);
    }
}

// Two rows on one field would leave one variable read into another's setting.
TEST(SettingsTable, EachSettingHasANameAndAFieldOfItsOwn) {
    std::span<const Setting> table = settings_table();
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(find_setting(table[i].name), &table[i]);
        for (size_t j = i + 1; j < table.size(); ++j)
            EXPECT_NE(table[i].field, table[j].field) << table[i].name << ", " << table[j].name;
    }
}

TEST_F(ReadConfig, SetVariablesAreTakenAsGiven) {
    FakeEnv env{{
        {"VORN_API_URL", "https://127.0.0.1:8443/time?x=1"},
        {"VORN_API_KEY", " key with blanks "},
        {"VORN_BIND_HOST", "::1"},
        {"VORN_BIND_PORT", " 8080 "},
        {"VORN_CACHE_FILE", "state/cache file.json"},
        {"VORN_USAGE_FILE", "/var/lib/vornd/usage.json"},
        {"VORN_ACTIVE_REFRESH_SEC", "1.5"},
        {"VORN_IDLE_REFRESH_SEC", "2e2"},
        {"VORN_HOLDOVER_RETRY_SEC", "+0.5"},
        {"VORN_IDLE_AFTER_SEC", "0"},
        {"VORN_MIN_FETCH_INTERVAL_SEC", " 45.5 "},
        {"VORN_REQUESTS_LIMIT", "-5"},
        {"VORN_HTTP_TIMEOUT", "-1"},
        {"VORN_MAX_SLEW_RATE", "1e-9"},
        {"VORN_CA_FILE", "/tmp/ca.pem"},
    }};
    Config c;
    std::string error;
    ASSERT_TRUE(read(env, &c, &error)) << error;
    EXPECT_EQ(c.API_URL, "https://127.0.0.1:8443/time?x=1");
    EXPECT_EQ(c.API_KEY, " key with blanks ");  // texts are not trimmed
    EXPECT_EQ(c.BIND_HOST, "::1");
    EXPECT_EQ(c.BIND_PORT, 8080);
    EXPECT_EQ(c.CACHE_FILE, "state/cache file.json");
    EXPECT_EQ(c.USAGE_FILE, "/var/lib/vornd/usage.json");
    EXPECT_EQ(c.ACTIVE_REFRESH_SEC, 1.5);
    EXPECT_EQ(c.IDLE_REFRESH_SEC, 200.0);
    EXPECT_EQ(c.HOLDOVER_RETRY_SEC, 0.5);
    EXPECT_EQ(c.IDLE_AFTER_SEC, 0.0);
    EXPECT_EQ(c.MIN_FETCH_INTERVAL_SEC, 45.5);
    EXPECT_EQ(c.REQUESTS_LIMIT, -5);  // no range checks: means no limit where it is used
    EXPECT_EQ(c.HTTP_TIMEOUT, -1.0);
    EXPECT_EQ(c.MAX_SLEW_RATE, 1e-9);
    EXPECT_EQ(c.CA_FILE, "/tmp/ca.pem");
}

TEST_F(ReadConfig, PortOutsideTheTcpRangeIsLeftForTheListenerToRefuse) {
    for (const char* text : {"70000", "-1", "65536", "9223372036854775807"}) {
        Config c;
        std::string error;
        ASSERT_TRUE(read(FakeEnv{{{"VORN_BIND_PORT", text}}}, &c, &error)) << text;
        EXPECT_EQ(c.BIND_PORT, *parse_int_setting(text));
    }
}

TEST_F(ReadConfig, EmptyTextsArePassedOnUnchangedButAnEmptyBindHostIsLoopback) {
    FakeEnv env{{{"VORN_API_URL", ""},
                 {"VORN_BIND_HOST", ""},
                 {"VORN_CACHE_FILE", ""},
                 {"VORN_USAGE_FILE", ""},
                 {"VORN_CA_FILE", ""}}};
    Config c;
    std::string error;
    ASSERT_TRUE(read(env, &c, &error)) << error;
    EXPECT_EQ(c.API_URL, "");
    // One stray "VORN_BIND_HOST=" line must not open the listener to every interface.
    EXPECT_EQ(c.BIND_HOST, "127.0.0.1");
    EXPECT_EQ(c.CACHE_FILE, "");
    EXPECT_EQ(c.USAGE_FILE, "");
    EXPECT_EQ(c.CA_FILE, "");
}

TEST_F(ReadConfig, EmptyApiKeyIsKeptButCountsAsAbsent) {
    std::string error;
    ASSERT_TRUE(read_and_install(FakeEnv{{{"VORN_API_KEY", ""}}}, &error)) << error;
    EXPECT_EQ(config.API_KEY, "");
    EXPECT_FALSE(api_key_present());

    ASSERT_TRUE(read_and_install(FakeEnv{}, &error)) << error;
    EXPECT_EQ(config.API_KEY, std::nullopt);
    EXPECT_FALSE(api_key_present());

    ASSERT_TRUE(read_and_install(FakeEnv{{{"VORN_API_KEY", "k"}}}, &error)) << error;
    EXPECT_TRUE(api_key_present());
}

// Every numeric variable, each with texts that do not read as its kind.
TEST_F(ReadConfig, UnreadableNumberFailsNamingTheVariableAndItsText) {
    const char* integers[] = {"VORN_BIND_PORT", "VORN_REQUESTS_LIMIT",
                              "VORN_FLEET_OFFLINE_REQUESTS", "VORN_FLEET_SHARED_READINGS"};
    const char* doubles[] = {"VORN_ACTIVE_REFRESH_SEC",     "VORN_IDLE_REFRESH_SEC",
                             "VORN_HOLDOVER_RETRY_SEC",     "VORN_IDLE_AFTER_SEC",
                             "VORN_HTTP_TIMEOUT",           "VORN_MAX_SLEW_RATE",
                             "VORN_MIN_FETCH_INTERVAL_SEC", "VORN_STEP_AT_START_SEC",
                             "VORN_MAX_DRIFT_PPM",          "VORN_MAX_CORRECTION_SEC"};
    auto expect_failure = [&](const char* name, const std::string& text) {
        Config out;
        out.BIND_HOST = "untouched";
        std::string error;
        EXPECT_FALSE(read(FakeEnv{{{name, text}}}, &out, &error)) << name << "=" << text;
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_NE(error.find("\"" + text + "\""), std::string::npos) << error;
        EXPECT_EQ(out.BIND_HOST, "untouched") << "a failed read must leave the output alone";
    };
    for (const char* name : integers) {
        for (const char* text :
             {"", " ", "abc", "1.5", "1e3", "0x10", "+-1", "9223372036854775808"})
            expect_failure(name, text);
    }
    for (const char* name : doubles) {
        for (const char* text : {"", " ", "abc", "10s", "inf", "nan", "0x10", "+-1", "1e"})
            expect_failure(name, text);
    }
}

// Fleet mode is off unless VORN_FLEET_ETCD names something; its texts count as unset when empty,
// and the name falls back to its default rather than make keys under "/vornd/fleet//".
TEST_F(ReadConfig, FleetSettingsAreOffUnlessEtcdIsNamedAndEmptyTextsCountAsUnset) {
    std::string error;
    ASSERT_TRUE(read_and_install(FakeEnv{}, &error)) << error;
    EXPECT_FALSE(fleet_enabled());
    EXPECT_FALSE(fleet_shares_readings());
    EXPECT_EQ(config.FLEET_NAME, "vornd");
    EXPECT_EQ(config.FLEET_OFFLINE_REQUESTS, 10);

    ASSERT_TRUE(read_and_install(FakeEnv{{{"VORN_FLEET_ETCD", ""},
                                          {"VORN_FLEET_NAME", ""},
                                          {"VORN_FLEET_USER", ""},
                                          {"VORN_FLEET_PASSWORD", ""}}},
                                 &error))
        << error;
    EXPECT_FALSE(fleet_enabled());
    EXPECT_EQ(config.FLEET_NAME, "vornd");
    EXPECT_EQ(config.FLEET_USER, std::nullopt);
    EXPECT_EQ(config.FLEET_PASSWORD, std::nullopt);

    ASSERT_TRUE(read_and_install(FakeEnv{{{"VORN_FLEET_ETCD", "http://127.0.0.1:2379"},
                                          {"VORN_FLEET_NAME", "site-a"},
                                          {"VORN_FLEET_OFFLINE_REQUESTS", "3"},
                                          {"VORN_FLEET_SHARED_READINGS", "0"},
                                          {"VORN_FLEET_USER", "u"},
                                          {"VORN_FLEET_PASSWORD", "p"}}},
                                 &error))
        << error;
    EXPECT_TRUE(fleet_enabled());
    EXPECT_FALSE(fleet_shares_readings());
    EXPECT_EQ(config.FLEET_NAME, "site-a");
    EXPECT_EQ(config.FLEET_OFFLINE_REQUESTS, 3);
    EXPECT_EQ(config.FLEET_USER, "u");
    EXPECT_EQ(config.FLEET_PASSWORD, "p");
}

// A user and password in an etcd URL would be logged, shown in /health and sent as Basic auth:
// start-up refuses them, naming the variable but never the password.
TEST_F(ReadConfig, AnEtcdUrlWithAUserOrPasswordIsRefusedWithoutEchoingIt) {
    const std::string refused[] = {
        "http://user:s3cret-pw@10.0.0.5:2379",
        "https://user@etcd.example:2379",
        "http://10.0.0.4:2379, http://user:s3cret-pw@10.0.0.5:2379",
        "user:s3cret-pw@10.0.0.5:2379",  // no scheme: still the user part of an address
        "http://:s3cret-pw@10.0.0.5:2379/",
        // Spellings a URL reader still takes a user part from, or that hide the "@".
        "http:/user:s3cret-pw@10.0.0.5:2379",
        "http://user:s3cret-pw%40127.0.0.1:2379",
        "http://10.0.0.5:2379/?x=user:s3cret-pw@h",
        "https://h:2379#user:s3cret-pw@h",
    };
    for (const std::string& urls : refused) {
        SCOPED_TRACE(urls);
        std::string error;
        Config c = config;
        EXPECT_FALSE(read(FakeEnv{{{"VORN_FLEET_ETCD", urls}}}, &c, &error));
        EXPECT_NE(error.find("VORN_FLEET_ETCD"), std::string::npos) << error;
        EXPECT_NE(error.find("VORN_FLEET_PASSWORD"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret-pw"), std::string::npos) << error;
    }
    // Any other beginning is refused too, since the client would hand it to the URL reader.
    for (const char* urls : {"http:/10.0.0.5:2379", "HTTP://10.0.0.5:2379", "ftp://h:2379",
                             "http://10.0.0.4:2379,10.0.0.5:2379"}) {
        SCOPED_TRACE(urls);
        std::string error;
        Config c = config;
        EXPECT_FALSE(read(FakeEnv{{{"VORN_FLEET_ETCD", urls}}}, &c, &error));
        EXPECT_NE(error.find("http:// or https://"), std::string::npos) << error;
    }
    std::string error;
    ASSERT_TRUE(read_and_install(
        FakeEnv{{{"VORN_FLEET_ETCD", "http://10.0.0.5:2379/v3, https://h:2379/"}}}, &error))
        << error;
    EXPECT_TRUE(fleet_enabled());
}

// The accuracy settings: both switches off, no step and 100 ppm unless set; a switch is 0 or 1
// and nothing else, so that "yes" or "true" can't be taken for either.
TEST_F(ReadConfig, AccuracySettingsDefaultToTheRulesAndSwitchesAreZeroOrOne) {
    Config c;
    std::string error;
    ASSERT_TRUE(read(FakeEnv{}, &c, &error)) << error;
    EXPECT_FALSE(c.DELAY_COMPENSATION);
    EXPECT_FALSE(c.FREQUENCY_ESTIMATE);
    EXPECT_EQ(c.STEP_AT_START_SEC, std::nullopt);
    EXPECT_EQ(c.MAX_CORRECTION_SEC, std::nullopt);
    EXPECT_EQ(c.MAX_DRIFT_PPM, 100.0);

    ASSERT_TRUE(read(FakeEnv{{{"VORN_DELAY_COMPENSATION", "1"},
                              {"VORN_FREQUENCY_ESTIMATE", " 1 "},
                              {"VORN_STEP_AT_START_SEC", "0"},
                              {"VORN_MAX_CORRECTION_SEC", " 3600 "},
                              {"VORN_MAX_DRIFT_PPM", "20"}}},
                     &c, &error))
        << error;
    EXPECT_TRUE(c.DELAY_COMPENSATION);
    EXPECT_TRUE(c.FREQUENCY_ESTIMATE);
    EXPECT_EQ(c.STEP_AT_START_SEC, std::optional(0.0));
    EXPECT_EQ(c.MAX_CORRECTION_SEC, std::optional(3600.0));
    EXPECT_EQ(c.MAX_DRIFT_PPM, 20.0);
    ASSERT_TRUE(read(FakeEnv{{{"VORN_DELAY_COMPENSATION", "0"}}}, &c, &error)) << error;
    EXPECT_FALSE(c.DELAY_COMPENSATION);

    for (const char* name : {"VORN_DELAY_COMPENSATION", "VORN_FREQUENCY_ESTIMATE"}) {
        for (const char* text : {"", "2", "-1", "yes", "true", "on", "1.0"}) {
            Config out;
            EXPECT_FALSE(read(FakeEnv{{{name, text}}}, &out, &error)) << name << "=" << text;
            EXPECT_NE(error.find(name), std::string::npos) << error;
        }
    }
}

TEST_F(ReadConfig, LogLevelIsOneOfFourWordsAndAnythingElseIsAStartUpError) {
    const std::pair<const char*, LogLevel> levels[] = {{"error", LogLevel::error},
                                                       {"warning", LogLevel::warning},
                                                       {"info", LogLevel::info},
                                                       {"debug", LogLevel::debug}};
    for (const auto& [text, level] : levels) {
        Config c;
        std::string error;
        ASSERT_TRUE(read(FakeEnv{{{"VORN_LOG_LEVEL", text}}}, &c, &error)) << text;
        EXPECT_EQ(c.LOG_LEVEL, level) << text;
    }
    for (const char* text : {"", "INFO", "warn", " info", "info ", "verbose", "3"}) {
        Config out;
        out.BIND_HOST = "untouched";
        std::string error;
        EXPECT_FALSE(read(FakeEnv{{{"VORN_LOG_LEVEL", text}}}, &out, &error)) << text;
        EXPECT_NE(error.find("VORN_LOG_LEVEL"), std::string::npos) << error;
        EXPECT_NE(error.find(std::string("\"") + text + "\""), std::string::npos) << error;
        EXPECT_EQ(out.BIND_HOST, "untouched");
    }
    // A number read before it that fails is the one reported.
    Config c;
    std::string error;
    ASSERT_FALSE(read(FakeEnv{{{"VORN_LOG_LEVEL", "loud"}, {"VORN_BIND_PORT", "x"}}}, &c, &error));
    EXPECT_NE(error.find("VORN_BIND_PORT"), std::string::npos) << error;
}

TEST_F(ReadConfig, TheFirstUnreadableVariableInTableOrderIsReported) {
    FakeEnv env{{{"VORN_MAX_SLEW_RATE", "fast"},
                 {"VORN_REQUESTS_LIMIT", "many"},
                 {"VORN_IDLE_REFRESH_SEC", "often"},
                 {"VORN_BIND_PORT", "http"}}};
    Config c;
    std::string error;
    ASSERT_FALSE(read(env, &c, &error));
    EXPECT_NE(error.find("VORN_BIND_PORT"), std::string::npos) << error;
    EXPECT_NE(error.find("\"http\""), std::string::npos) << error;
    for (const char* later : {"VORN_IDLE_REFRESH_SEC", "VORN_REQUESTS_LIMIT", "VORN_MAX_SLEW_RATE"})
        EXPECT_EQ(error.find(later), std::string::npos) << error;

    env.vars.erase("VORN_BIND_PORT");
    ASSERT_FALSE(read(env, &c, &error));
    EXPECT_NE(error.find("VORN_IDLE_REFRESH_SEC"), std::string::npos) << error;
    EXPECT_EQ(error.find("VORN_REQUESTS_LIMIT"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// The settings are read-only after start-up

// The daemon sees the settings through a const reference: no field can be assigned, and only
// install_config (start-up, or a test's ConfigOverride) puts new ones in place.
static_assert(std::is_same_v<decltype(config), const Config&>, "the settings are read-only");
static_assert(!std::is_assignable_v<decltype((config.REQUESTS_LIMIT)), int64_t>);
static_assert(!std::is_assignable_v<decltype((config.CACHE_FILE)), std::string>);

// An override changes what the daemon reads at once, and its end puts back what it found, also
// over settings that another override put in place meanwhile.
TEST(ConfigOverrideTest, SetsFieldsForItsLifeAndPutsTheOldSettingsBack) {
    const Config before = config;
    {
        testing::ConfigOverride outer;
        outer.set(&Config::REQUESTS_LIMIT, 42);
        outer.set(&Config::API_KEY, "key");
        EXPECT_EQ(config.REQUESTS_LIMIT, 42);
        EXPECT_TRUE(api_key_present());
        {
            testing::ConfigOverride inner;
            inner.set(&Config::API_KEY, std::nullopt);
            inner.set(&Config::CACHE_FILE, "elsewhere.json");
            EXPECT_FALSE(api_key_present());
            EXPECT_EQ(config.REQUESTS_LIMIT, 42) << "a field set earlier stays";
        }
        EXPECT_EQ(config.API_KEY, "key");
        EXPECT_EQ(config.CACHE_FILE, before.CACHE_FILE);
        outer.use(Config{before});
        EXPECT_EQ(config.REQUESTS_LIMIT, before.REQUESTS_LIMIT);
        outer.set(&Config::USAGE_FILE, "u.json");
    }
    EXPECT_EQ(config.REQUESTS_LIMIT, before.REQUESTS_LIMIT);
    EXPECT_EQ(config.API_KEY, before.API_KEY);
    EXPECT_EQ(config.CACHE_FILE, before.CACHE_FILE);
    EXPECT_EQ(config.USAGE_FILE, before.USAGE_FILE);
}

}  // namespace
}  // namespace vornd
