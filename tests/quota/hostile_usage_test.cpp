// Hostile things in the usage file's place at start-up: each gives its usage_load_error (or, for
// a file that isn't there, nothing at all), loading returns, the month starts from a count of 0,
// and the next save puts a good file in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "tests/testing/capabilities.h"
#include "tests/testing/fixture.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMayPeriod = "2026-05-01T00:00:00+00:00";

std::string good_usage_text() {
    return "{\"period_start\": \"2026-05-01T00:00:00+00:00\", \"requests_used\": 41, "
           "\"requests_limit\": 100, \"quota_status\": \"ok\"}";
}

class HostileUsageFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = tmp_.path("vorn_usage.json");
        settings_.set(&Config::USAGE_FILE, path_);
        settings_.set(&Config::REQUESTS_LIMIT, 100);
        testing::reset_state();
    }
    void TearDown() override {
        testing::reset_state();
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
    }

    // Runs load_usage and fails (instead of hanging) when it does not return within seconds.
    void load_within(double seconds) {
        testing::expect_returns_within(seconds, "load_usage", load_usage, path_);
    }

    // The failure path: the current month from 0, ungraded, and the error recorded.
    void expect_load_error_from_zero() {
        std::lock_guard guard(_lock);
        ASSERT_TRUE(_sync.last_error.is_string()) << json_text(_sync.last_error);
        const std::string& text = _sync.last_error.get_ref<const std::string&>();
        EXPECT_EQ(text.rfind("usage_load_error: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("usage_load_error: ").size()) << "with a description";
        EXPECT_LT(text.size(), 1024u) << "a bounded description";
        EXPECT_EQ(_quota.usage_period_start, kMayPeriod);
        EXPECT_EQ(_quota.requests_used, 0);
        EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
        EXPECT_FALSE(quota_exhausted_unlocked());
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{1000.0, testing::kWall};
    testing::TempDir tmp_{"vornd-hostile"};
    std::string path_;
};

struct HostileCase {
    const char* name;
    std::function<void(const std::string& path)> make;
};
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileUsageFiles : public HostileUsageFile,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileUsageFiles, GiveALoadErrorAndStartUpGoesOnFromZero) {
    GetParam().make(path_);
    load_within(5.0);
    expect_load_error_from_zero();

    // The next save puts a whole file in a plain file's place, and a restart reads its count.
    if (fs::is_directory(path_)) return;
    {
        std::lock_guard guard(_lock);
        mark_request_used_unlocked();
        _sync.last_error = nullptr;
    }
    save_usage();
    testing::reset_state();
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_sync.last_error.is_null()) << json_text(_sync.last_error);
    EXPECT_EQ(_quota.requests_used, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileUsageFiles,
    ::testing::Values(
        HostileCase{"directory", [](const std::string& p) { fs::create_directory(p); }},
        HostileCase{"fifo_without_writer",
                    [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        HostileCase{"over_the_size_limit",
                    [](const std::string& p) {
                        std::string text = good_usage_text();
                        text.insert(1, "\"pad\": \"" + std::string(kMaxFileBytes, 'x') + "\", ");
                        testing::write_file(p, text);
                    }},
        HostileCase{"invalid_utf8_in_period_start",
                    [](const std::string& p) {
                        std::string text = good_usage_text();
                        text.replace(text.find("2026-05"), 4, "\xc0\xaf\xff\xfe");
                        testing::write_file(p, text);
                    }},
        HostileCase{
            "invalid_utf8_outside_texts",
            [](const std::string& p) { testing::write_file(p, "\xef\xbb" + good_usage_text()); }},
        HostileCase{"nul_byte_then_garbage",
                    [](const std::string& p) {
                        testing::write_file(p, good_usage_text() + std::string(1, '\0') + "}}}");
                    }},
        HostileCase{"zero_length", [](const std::string& p) { testing::write_file(p, ""); }},
        HostileCase{
            "deeply_nested",
            [](const std::string& p) { testing::write_file(p, std::string(100000, '[')); }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(HostileUsageFile, EveryTruncationOfAWholeFileIsALoadError) {
    const std::string text = good_usage_text();
    for (size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        testing::reset_state();
        testing::write_file(path_, text.substr(0, length));
        load_usage();
        expect_load_error_from_zero();
        if (HasFailure()) return;
    }
    testing::reset_state();
    testing::write_file(path_, text);
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.requests_used, 41) << "the whole file reads";
}

TEST_F(HostileUsageFile, AFifoWithAWriterAttachedDoesNotBlockEither) {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    int reader_keepalive = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_keepalive, 0);
    int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    load_within(5.0);
    ::close(writer);
    ::close(reader_keepalive);
    expect_load_error_from_zero();
}

TEST_F(HostileUsageFile, AFileWithoutReadPermissionIsALoadError) {
    testing::write_file(path_, good_usage_text());
    fs::permissions(path_, fs::perms::none);
    {
        // Root reads any file unless it gives up its override; the load's thread starts
        // without it too.
        testing::WithoutPermissionOverride as_a_user;
        if (!as_a_user.dropped) GTEST_SKIP() << "can't give up root's permission override here";
        load_within(5.0);
    }
    expect_load_error_from_zero();
}

// A link is never followed, also one that leads nowhere: something is at the name, and it is
// not the daemon's file.
TEST_F(HostileUsageFile, ADanglingSymbolicLinkIsALoadErrorNotAMissingFile) {
    fs::create_symlink(tmp_.dir / "nowhere.json", path_);
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_sync.last_error,
              "usage_load_error: " + path_ + " is a symlink, which is not followed");
    EXPECT_EQ(_quota.usage_period_start, kMayPeriod);
    EXPECT_EQ(_quota.requests_used, 0);
}

}  // namespace
}  // namespace vornd
