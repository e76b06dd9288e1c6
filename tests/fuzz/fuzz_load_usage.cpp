// Usage files of any bytes: loading always returns, leaves the clock's month (or the month after
// it, for a file written before the clock stepped back), a count of 0 or the file's own count,
// and one of the five statuses.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornd/frame/detail.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace {

constexpr int64_t kWall = 1'780'000'000'000'000;  // May 2026

const std::string& usage_path() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "vornd-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        return dir + "/vorn_usage.json";
    }();
    return path;
}

// The periods a load may keep: the clock's month, or the month after it (a file written before
// the wall clock stepped back over the month's end carries on counting there).
bool is_kept_period(const std::string& period) {
    const std::string current = vornd::current_period_start_iso();
    return period == current || period == vornd::month_start_after(current);
}

// The count the file's own rules give: 0 unless the file is of a kept period, else its
// requests_used (absent: 0; a number cut toward zero); nullopt for a text count, which the unit
// tests cover.
std::optional<int64_t> expected_count(std::string_view text) {
    std::string error;
    auto parsed = vornd::parse_json(text, &error);
    if (!parsed || !parsed->is_object()) return 0;
    auto period = parsed->find("period_start");
    if (period == parsed->end() || !period->is_string() ||
        !is_kept_period(period->get<std::string>()))
        return 0;
    auto used = parsed->find("requests_used");
    if (used == parsed->end()) return 0;
    if (used->is_number_integer()) return used->get<int64_t>();
    if (used->is_number_float()) return static_cast<int64_t>(std::trunc(used->get<double>()));
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornd;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    FILE* file = std::fopen(usage_path().c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    Config settings = config;
    settings.USAGE_FILE = usage_path();
    settings.REQUESTS_LIMIT = 100;
    install_config(std::move(settings));
    set_fake_clock(1000.0, kWall);
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    load_usage();

    std::lock_guard guard(_lock);
    if (!_quota.usage_period_start || !is_kept_period(*_quota.usage_period_start)) std::abort();
    std::string_view status = grade_name(_quota.quota_grade);
    if (status != "unlimited" && status != "ok" && status != "warning" && status != "critical" &&
        status != "exhausted")
        std::abort();
    if (quota_exhausted_unlocked() != (status == "exhausted")) std::abort();
    if (!_sync.last_error.is_null()) {
        // A failed load starts the month from 0, ungraded.
        if (_quota.requests_used != 0 || status != "ok") std::abort();
        return 0;
    }
    auto expected = expected_count(text);
    if (expected && _quota.requests_used != *expected) std::abort();
    if (status != grade_name(quota_grade_for(_quota.requests_used, config.REQUESTS_LIMIT)))
        std::abort();
    return 0;
}
