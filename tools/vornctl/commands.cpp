// The three commands: status (from /health and /status), now (from /now) and wait-live.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "vornctl.h"

namespace vornctl {
namespace {

using Clock = std::chrono::steady_clock;

// Between two /health requests of wait-live.
constexpr double kWaitPollSec = 0.25;

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// The answer to path as a JSON object, or nothing after a message on stderr.
std::optional<Json> ask(const Address& address, const char* path, std::string* raw = nullptr) {
    HttpResult result = http_get(address, path, kRequestTimeoutSec);
    std::string error = result.error;
    std::optional<Json> answer;
    if (result.ok) answer = parse_object(result.body, &error);
    if (!answer) {
        std::fprintf(stderr, "vornctl: no usable answer from vornd at %s%s: %s\n",
                     address_text(address).c_str(), path, printable(error).c_str());
        return std::nullopt;
    }
    if (raw) *raw = std::move(result.body);
    return answer;
}

// Flushes stdout; a failed write is an error like any other.
int finish(int status) {
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vornctl: cannot write to standard output\n");
        return kExitUnreachable;
    }
    return status;
}

}  // namespace

int run_status(const Address& address) {
    std::optional<Json> health = ask(address, "/health");
    if (!health) return kExitUnreachable;
    std::optional<Json> status = ask(address, "/status");
    if (!status) return kExitUnreachable;
    print(status_summary(address, *health, *status));
    // The mode as the summary shows it: /health's, else /status's.
    std::optional<std::string> mode = string_member(*health, "status");
    if (!mode) mode = string_member(*status, "status");
    return finish(mode == "live" ? kExitOk : kExitNotLive);
}

int run_now(const Address& address, bool as_json) {
    std::string raw;
    std::optional<Json> answer = ask(address, "/now", &raw);
    if (!answer) return kExitUnreachable;
    const Json* vorn_time = member(*answer, "vorn_time");
    if (vorn_time && !vorn_time->is_string()) {
        std::fprintf(stderr, "vornctl: the answer of /now holds no vorn time text: %s\n",
                     value_text(*vorn_time).c_str());
        return kExitUnreachable;
    }
    if (as_json) {
        print(raw);
        if (raw.empty() || raw.back() != '\n') print("\n");
    } else if (vorn_time) {
        print(printable(vorn_time->get<std::string>()) + "\n");
    }
    if (!vorn_time) {
        auto state = string_member(*answer, "status");
        std::fprintf(stderr, "vornctl: no time served yet (%s): the daemon has no reading\n",
                     state ? printable(*state).c_str() : "no vorn_time in the answer");
        return finish(kExitNotLive);
    }
    // Scripts read stdout; a time served from the model alone is worth a word on stderr.
    auto mode = string_member(*answer, "daemon_mode");
    if (!as_json && mode && *mode != "live") {
        auto last_ok = string_member(*answer, "daemon_last_ok");
        std::fprintf(stderr, "vornctl: served in %s (last sync %s)\n", printable(*mode).c_str(),
                     last_ok ? printable(*last_ok).c_str() : "unknown");
    }
    return finish(kExitOk);
}

int run_wait_live(const Address& address, double timeout_sec) {
    Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(timeout_sec));
    std::string last_seen = "no answer";
    for (;;) {
        double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
        // The last request may end a little after the deadline, never long after.
        HttpResult result =
            http_get(address, "/health", std::clamp(remaining, 0.5, kRequestTimeoutSec));
        std::string error = result.error;
        std::optional<Json> health;
        if (result.ok) health = parse_object(result.body, &error);
        if (health) {
            auto mode = string_member(*health, "status");
            // "live" restored from the cache file at start-up is not enough: the daemon must
            // have had a reading since it started. A vornd that does not tell is taken at its
            // mode.
            const Json* fresh = member(*health, "reading_since_start");
            bool read_since_start = fresh == nullptr || *fresh == Json(true);
            if (mode == "live" && read_since_start) {
                print("vornd at " + address_text(address) + " is live\n");
                return finish(kExitOk);
            }
            last_seen = "mode " + (mode ? printable(*mode) : std::string("unknown"));
            if (mode == "live") last_seen += " (restored at start-up, no reading since)";
            auto last_error = string_member(*health, "last_error");
            if (last_error) last_seen += ", last error " + printable(*last_error);
        } else {
            last_seen = printable(error);
        }
        remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (remaining <= 0) break;
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::min(kWaitPollSec, remaining)));
    }
    std::fprintf(stderr, "vornctl: vornd at %s is not live after %g s (last seen: %s)\n",
                 address_text(address).c_str(), timeout_sec, last_seen.c_str());
    return kExitNotLive;
}

}  // namespace vornctl
