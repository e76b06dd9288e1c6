// vornctl now --shm: the time computed from the daemon's page through libvornclient, printed as
// `vornctl now` prints the served one. Asks no daemon and is no client activity.
#include <cstdio>
#include <ctime>

#include "vorn/client.h"
#include "vornctl.h"

namespace vornctl {

std::string z_form_instant(int64_t sec, uint32_t nsec) {
    // To the microsecond, halves to even, as the daemon writes vorn_time.
    uint32_t micros = nsec / 1000;
    uint32_t rest = nsec % 1000;
    if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
    if (micros == 1'000'000) {
        micros = 0;
        ++sec;
    }
    std::time_t whole = static_cast<std::time_t>(sec);
    std::tm parts{};
    if (!gmtime_r(&whole, &parts) || parts.tm_year + 1900 > 9999 || parts.tm_year + 1900 < 1)
        return "";
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, micros);
    return buffer;
}

int run_now_shm(const char* path) {
    struct vorn_client* client = nullptr;
    vorn_status status = vorn_client_open(path, &client);
    vorn_time time{};
    if (status == VORN_STATUS_OK) status = vorn_client_now(client, &time);
    vorn_client_close(client);
    if (status != VORN_STATUS_OK) {
        std::string shown = path ? printable(path) : "the default page";
        std::fprintf(stderr, "vornctl: no time from %s: %s\n", shown.c_str(),
                     vorn_status_text(status));
        // As for the HTTP answer: no time yet is "not live", anything else "unreachable".
        return status == VORN_STATUS_WARMING ? kExitNotLive : kExitUnreachable;
    }
    std::string text = z_form_instant(time.vorn_sec, time.vorn_nsec);
    std::fputs((text + "\n").c_str(), stdout);
    if (time.mode != VORN_MODE_LIVE)
        std::fprintf(stderr, "vornctl: computed in %s\n",
                     time.mode == VORN_MODE_HOLDOVER ? "holdover" : "warming");
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vornctl: cannot write to standard output\n");
        return kExitUnreachable;
    }
    return kExitOk;
}

}  // namespace vornctl
