// What start-up tells the log: what the daemon runs with, and what can never work with it.
#include <sys/stat.h>

#include "vornd/daemon.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

// The folder that holds path ("." for a bare name).
std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // A slash at index 0 would otherwise give an empty folder, so "/cache.json" yields "/", while
    // "a/b/cache.json" yields "a/b" and "cache.json" yields ".".
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// False when stat fails for any reason (missing, no permission) or the path names something other
// than a directory; stat follows links, so a link to a directory counts.
bool is_folder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string start_text() {
    std::string text = std::string("vornd ") + kDaemonVersion + " starting: cache file " +
                       config.CACHE_FILE + ", usage file " + config.USAGE_FILE + ", upstream " +
                       upstream_origin(config.API_URL) +
                       (api_key_present() ? ", key present" : ", no key") + ", ";
    // A REQUESTS_LIMIT of zero or below is reported as no limit at all.
    text += config.REQUESTS_LIMIT > 0
                ? "limit " + std::to_string(config.REQUESTS_LIMIT) + " requests a month"
                : std::string("no request limit");
    text += ", log level ";
    text += log_level_name(config.LOG_LEVEL);
    return text;
}

// Called with _lock held, as log_resumed_state does.
std::string resumed_state_text_unlocked() {
    // A daemon that has never told a mode is reported as warming.
    std::string text = mode_text(_timekeeping.told_mode.value_or(Mode::warming), _sync.last_ok);
    text += "; ";
    // Graded here as the refresher grades it at once: a load leaves the grade to it.
    text += quota_text(quota_grade_for(_quota.requests_used, config.REQUESTS_LIMIT),
                       _quota.requests_used, config.REQUESTS_LIMIT, _quota.usage_period_start);
    return "state at start-up: " + text;
}

std::vector<std::string> startup_problems() {
    std::vector<std::string> problems;
    if (std::string problem = upstream_url_problem(config.API_URL); !problem.empty())
        problems.push_back(problem + ": no upstream request can ever be made");
    // A trust error counts only when trust anchors were named.
    if (const TrustAnchors& trust = configured_trust_anchors(); trust.named && !trust.error.empty())
        problems.push_back(trust.error + ": every upstream attempt fails");
    // Each path is paired with the variable that sets it, so the error names the setting to
    // change.
    const std::pair<const char*, const std::string*> files[] = {
        {"VORN_CACHE_FILE", &config.CACHE_FILE},
        {"VORN_USAGE_FILE", &config.USAGE_FILE},
    };
    for (const auto& [name, path] : files) {
        std::string folder = folder_of(*path);
        // Only existence is checked, not whether the folder can be written.
        if (!is_folder(folder))
            problems.push_back(std::string("the folder ") + folder + " of " + name + " (" + *path +
                               ") does not exist: nothing can be saved there");
    }
    return problems;
}

void log_start() {
    log_event(LogLevel::info, start_text());
    // The capture risk is checked only when a key is present, since without one no request is ever
    // made.
    if (!api_key_present())
        log_event(LogLevel::warning,
                  "no API key (VORN_API_KEY or the vorn_api_key credential): no upstream request "
                  "is ever made; serving from the cache file only");
    else if (std::string risk = upstream_capture_risk(config.API_URL); !risk.empty())
        log_event(LogLevel::warning, risk);
    // Each problem becomes its own error line, after the start line and any warning.
    for (const std::string& problem : startup_problems()) log_event(LogLevel::error, problem);
}

void log_resumed_state() {
    std::string text;
    std::string clock_behind;
    {
        // Only the reading and noting happen under _lock; both log_event calls run after it is
        // released.
        std::lock_guard guard(_lock);
        // From here on, each change of mode, grade or period is told against these.
        note_mode_change_unlocked(monotonic_now(), std::nullopt);
        note_quota_change_unlocked();
        text = resumed_state_text_unlocked();
        if (_timekeeping.restored_last_ok_ahead)
            clock_behind = "the restored last success " + json_text(_sync.last_ok) +
                           " lies ahead of the wall clock: the clock is behind, and how long the "
                           "daemon was down is unknown; holdover, without an error bound, until "
                           "the next reading";
    }
    log_event(LogLevel::info, text);
    // The warning follows the state line and is logged only when the restored last success lay
    // ahead of the wall clock.
    if (!clock_behind.empty()) log_event(LogLevel::warning, clock_behind);
}

}  // namespace vornd
