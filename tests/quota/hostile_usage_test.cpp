// Hostile things in the usage file's place at start-up: each gives its usage_load_error (or, for
// a file that isn't there, nothing at all), loading returns, the month starts from a count of 0,
// and the next save puts a good file in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "vornd/quota/quota.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kWall = 1'780'000'000'000'000;  // 2026-05-28T20:26:40Z
constexpr const char* kCurrentPeriod = "2026-05-01T00:00:00+00:00";

std::string good_usage_text() {
    return "{\"period_start\": \"2026-05-01T00:00:00+00:00\", \"requests_used\": 41, "
           "\"requests_limit\": 100, \"quota_status\": \"ok\"}";
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class HostileUsageFile : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_config_ = config;
        std::string pattern = (fs::temp_directory_path() / "vornd-hostile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "vorn_usage.json").string();
        config.USAGE_FILE = path_;
        config.REQUESTS_LIMIT = 100;
        set_fake_clock(1000.0, kWall);
        fresh_state();
    }
    void TearDown() override {
        use_real_clock();
        fresh_state();
        config = saved_config_;
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }

    static void fresh_state() {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }

    // Runs load_usage and fails (instead of hanging) when it does not return within seconds.
    void load_within(double seconds) {
        std::promise<void> returned;
        std::future<void> done = returned.get_future();
        std::thread([returned = std::move(returned)]() mutable {
            load_usage();
            returned.set_value();
        }).detach();
        if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
            ADD_FAILURE() << "load_usage did not return within " << seconds << " s";
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // releases a FIFO reader
            done.wait();
            if (fd >= 0) ::close(fd);
        }
    }

    // The failure path: the current month from 0, ungraded, and the error recorded.
    void expect_load_error_from_zero() {
        std::lock_guard guard(_lock);
        ASSERT_TRUE(_state.last_error.is_string()) << json_text(_state.last_error);
        const std::string& text = _state.last_error.get_ref<const std::string&>();
        EXPECT_EQ(text.rfind("usage_load_error: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("usage_load_error: ").size()) << "with a description";
        EXPECT_LT(text.size(), 1024u) << "a bounded description";
        EXPECT_EQ(_state.usage_period_start, kCurrentPeriod);
        EXPECT_EQ(_state.requests_used, 0);
        EXPECT_EQ(_state.quota_status, "ok");
        EXPECT_FALSE(_state.quota_exhausted);
    }

    Config saved_config_;
    fs::path dir_;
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
        _state.last_error = nullptr;
    }
    save_usage();
    fresh_state();
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_state.last_error.is_null()) << json_text(_state.last_error);
    EXPECT_EQ(_state.requests_used, 1);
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
                        write_text(p, text);
                    }},
        HostileCase{"invalid_utf8_in_period_start",
                    [](const std::string& p) {
                        std::string text = good_usage_text();
                        text.replace(text.find("2026-05"), 4, "\xc0\xaf\xff\xfe");
                        write_text(p, text);
                    }},
        HostileCase{"invalid_utf8_outside_texts",
                    [](const std::string& p) { write_text(p, "\xef\xbb" + good_usage_text()); }},
        HostileCase{"nul_byte_then_garbage",
                    [](const std::string& p) {
                        write_text(p, good_usage_text() + std::string(1, '\0') + "}}}");
                    }},
        HostileCase{"zero_length", [](const std::string& p) { write_text(p, ""); }},
        HostileCase{"deeply_nested",
                    [](const std::string& p) { write_text(p, std::string(100000, '[')); }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(HostileUsageFile, EveryTruncationOfAWholeFileIsALoadError) {
    const std::string text = good_usage_text();
    for (size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        fresh_state();
        write_text(path_, text.substr(0, length));
        load_usage();
        expect_load_error_from_zero();
        if (HasFailure()) return;
    }
    fresh_state();
    write_text(path_, text);
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_state.requests_used, 41) << "the whole file reads";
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
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
    write_text(path_, good_usage_text());
    fs::permissions(path_, fs::perms::none);
    load_within(5.0);
    expect_load_error_from_zero();
}

TEST_F(HostileUsageFile, ADanglingSymbolicLinkCountsAsAMissingFile) {
    fs::create_symlink(dir_ / "nowhere.json", path_);
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_state.last_error.is_null()) << json_text(_state.last_error);
    EXPECT_EQ(_state.usage_period_start, kCurrentPeriod);
    EXPECT_EQ(_state.requests_used, 0);
}

}  // namespace
}  // namespace vornd
