// The status line that the service manager shows for the daemon.
#include "vornd/daemon.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

std::string service_status_text(Mode mode, const Json& last_ok, std::string_view quota_status) {
    std::string text;
    if (mode == Mode::warming) {
        text = "warming: no reading yet";
    } else if (mode == Mode::holdover) {
        text = "holdover since ";
        if (last_ok.is_string() && !last_ok.get_ref<const std::string&>().empty())
            text += last_ok.get_ref<const std::string&>();
        else
            text += "no successful fetch";
    } else {
        text = std::string(mode_name(mode));
    }
    if (quota_status == "exhausted" || quota_status == "critical" || quota_status == "warning")
        text += "; quota " + std::string(quota_status);
    // The texts come from the daemon's own fixed words and timestamps; keep a line one line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string current_service_status() {
    Mode mode = Mode::warming;
    Json last_ok;
    std::string quota_status;
    {
        std::lock_guard guard(_lock);
        mode = current_mode_unlocked(monotonic_now());
        last_ok = _state.last_ok;
        quota_status = _state.quota_status;
    }
    return service_status_text(mode, last_ok, quota_status);
}

}  // namespace vornd
