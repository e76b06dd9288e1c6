// The status line that the service manager shows for the daemon.
#include "vornd/daemon.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

std::string service_status_text(Mode mode, const Json& last_ok, QuotaGrade grade) {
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
    if (grade == QuotaGrade::exhausted || grade == QuotaGrade::critical ||
        grade == QuotaGrade::warning)
        text += "; quota " + std::string(grade_name(grade));
    // The texts come from the daemon's own fixed words and timestamps; keep a line one line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string current_service_status() {
    Mode mode = Mode::warming;
    Json last_ok;
    QuotaGrade grade = QuotaGrade::ok;
    {
        std::lock_guard guard(_lock);
        mode = current_mode_unlocked(monotonic_now());
        last_ok = _sync.last_ok;
        grade = _quota.quota_grade;
    }
    return service_status_text(mode, last_ok, grade);
}

}  // namespace vornd
