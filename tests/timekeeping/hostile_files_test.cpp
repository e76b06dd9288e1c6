// Hostile things in the cache file's place at start-up: each gives its cache_load_error (or, for a
// file that isn't there, nothing at all), loading returns, and the daemon starts in "warming" and
// can still save a good file over it.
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
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

constexpr double kCachedVornEpoch = 1779999960.0;

// A cache file as the daemon writes it.
std::string good_snapshot_text() {
    return "{\"schema\": \"vornd_v2_test\", \"saved_at\": \"2026-05-28T20:26:30.000000+00:00\", "
           "\"last_ok\": \"2026-05-28T20:26:00.000000+00:00\", \"last_error\": null, "
           "\"backoff\": 30.0, \"cache\": {\"vorn_time\": \"2026-05-28T20:26:00.000000Z\", "
           "\"utc_time\": \"2026-05-28T20:25:23.000000Z\", \"source\": \"upstream\"}, "
           "\"anchor_vorn_epoch\": 1779999960.0, \"anchor_utc_epoch\": 1779999923.0, "
           "\"last_served_epoch\": 1779999960.0, \"last_live_vorn_epoch\": 1779999960.0, "
           "\"last_live_utc_epoch\": 1779999923.0}";
}

class HostileCacheFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = tmp_.path("vorn_cache.json");
        settings_.set(&Config::CACHE_FILE, path_);
        testing::reset_state();
    }
    void TearDown() override {
        testing::reset_state();
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
    }

    // Runs load_cache and fails (instead of hanging) when it does not return within seconds.
    void load_within(double seconds) {
        testing::expect_returns_within(seconds, "load_cache", load_cache, path_);
    }

    void expect_load_error_and_warming() {
        std::lock_guard guard(_lock);
        ASSERT_TRUE(_sync.last_error.is_string()) << json_text(_sync.last_error);
        const std::string& text = _sync.last_error.get_ref<const std::string&>();
        EXPECT_EQ(text.rfind("cache_load_error: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("cache_load_error: ").size()) << "with a description";
        EXPECT_LT(text.size(), 1024u) << "a bounded description";
        EXPECT_FALSE(_timekeeping.anchor_vorn_epoch.has_value());
        EXPECT_TRUE(testing::stored_reading().is_null());
        EXPECT_EQ(mode_unlocked(testing::kMono), "warming");
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
    testing::TempDir tmp_{"vornd-hostile"};
    std::string path_;
};

// Each row: what is put in the file's place.
struct HostileCase {
    const char* name;
    std::function<void(const std::string& path)> make;
};
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// A valid snapshot padded to exactly size bytes.
std::string snapshot_of_size(size_t size) {
    std::string text = good_snapshot_text();
    std::string head = text.substr(0, text.size() - 1) + ", \"pad\": \"";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class HostileCacheFiles : public HostileCacheFile,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileCacheFiles, GiveALoadErrorAndStartUpGoesOnInWarming) {
    GetParam().make(path_);
    load_within(5.0);
    expect_load_error_and_warming();

    // The next save puts a whole snapshot in a plain file's place, and a restart seeds from it.
    if (fs::is_directory(path_)) return;
    {
        std::lock_guard guard(_lock);
        std::string error;
        ASSERT_TRUE(testing::install_at_unlocked(
            Json::object({{"vorn_time", "2026-05-28T20:26:00.000000Z"}}), testing::kMono, &error));
        _sync.last_error = nullptr;
    }
    save_cache();
    testing::reset_state();
    load_cache();
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_sync.last_error.is_null()) << json_text(_sync.last_error);
    EXPECT_EQ(_timekeeping.last_served_epoch, kCachedVornEpoch);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileCacheFiles,
    ::testing::Values(
        HostileCase{"directory", [](const std::string& p) { fs::create_directory(p); }},
        HostileCase{"fifo_without_writer",
                    [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        HostileCase{"over_the_size_limit",
                    [](const std::string& p) {
                        testing::write_file(p, snapshot_of_size(kMaxFileBytes + 1));
                    }},
        HostileCase{"invalid_utf8_in_a_member",
                    [](const std::string& p) {
                        std::string text = good_snapshot_text();
                        text.replace(text.find("upstream"), 8, "upstr\xe9\x61m");  // Latin-1 é
                        testing::write_file(p, text);
                    }},
        HostileCase{"invalid_utf8_as_a_key",
                    [](const std::string& p) {
                        testing::write_file(p,
                                            "{\"\xff\xfe\": 1, " + good_snapshot_text().substr(1));
                    }},
        HostileCase{"utf16_encoded",
                    [](const std::string& p) {
                        std::string text = "\xff\xfe";
                        for (char c : good_snapshot_text()) text += std::string{c, '\0'};
                        testing::write_file(p, text);
                    }},
        HostileCase{"nul_byte_then_garbage",
                    [](const std::string& p) {
                        testing::write_file(
                            p, good_snapshot_text() + std::string(1, '\0') + "garbage");
                    }},
        HostileCase{"nul_byte_inside_a_text",
                    [](const std::string& p) {
                        std::string text = good_snapshot_text();
                        text[text.find("upstream") + 3] = '\0';
                        testing::write_file(p, text);
                    }},
        HostileCase{"zero_length", [](const std::string& p) { testing::write_file(p, ""); }},
        HostileCase{"only_blanks", [](const std::string& p) { testing::write_file(p, " \n\t "); }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(HostileCacheFile, AFileOfExactlyTheSizeLimitStillSeeds) {
    testing::write_file(path_, snapshot_of_size(kMaxFileBytes));
    ASSERT_EQ(fs::file_size(path_), kMaxFileBytes);
    load_cache();
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_sync.last_error.is_null()) << json_text(_sync.last_error);
    EXPECT_EQ(_timekeeping.last_served_epoch, kCachedVornEpoch);
}

TEST_F(HostileCacheFile, EveryTruncationOfAWholeSnapshotIsALoadError) {
    // What a save cut short would leave if it wrote in place: no prefix of a snapshot seeds.
    const std::string text = good_snapshot_text();
    for (size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        testing::reset_state();
        testing::write_file(path_, text.substr(0, length));
        load_cache();
        expect_load_error_and_warming();
        if (HasFailure()) return;
    }
    testing::reset_state();
    testing::write_file(path_, text);
    load_cache();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_timekeeping.last_served_epoch, kCachedVornEpoch) << "the whole snapshot seeds";
}

TEST_F(HostileCacheFile, AFifoWithAWriterAttachedDoesNotBlockEither) {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // A writer that never writes nor closes: a blocking read would wait for ever.
    int reader_keepalive = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_keepalive, 0);
    int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    load_within(5.0);
    ::close(writer);
    ::close(reader_keepalive);
    expect_load_error_and_warming();
}

TEST_F(HostileCacheFile, AFileWithoutReadPermissionIsALoadError) {
    testing::write_file(path_, good_snapshot_text());
    fs::permissions(path_, fs::perms::none);
    {
        // Root reads any file unless it gives up its override; the load's thread starts
        // without it too.
        testing::WithoutPermissionOverride as_a_user;
        if (!as_a_user.dropped) GTEST_SKIP() << "can't give up root's permission override here";
        load_within(5.0);
    }
    expect_load_error_and_warming();
}

// A link is never followed, also one that leads nowhere: something is at the name, and it is
// not the daemon's file.
TEST_F(HostileCacheFile, ADanglingSymbolicLinkIsALoadErrorNotAMissingFile) {
    fs::create_symlink(tmp_.dir / "nowhere.json", path_);
    load_cache();
    std::lock_guard guard(_lock);
    ASSERT_TRUE(_sync.last_error.is_string());
    EXPECT_EQ(_sync.last_error.get<std::string>(),
              "cache_load_error: " + path_ + " is a symlink, which is not followed");
    EXPECT_EQ(mode_unlocked(testing::kMono), "warming");
}

}  // namespace
}  // namespace vornd
