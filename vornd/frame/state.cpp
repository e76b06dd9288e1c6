// The lock of the records of state, their reset, the quota's listeners, the refresher's event
// and the shutdown flag.
#include <vector>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {

std::recursive_mutex _lock;
Event _wake_refresher;
std::atomic<bool> _shutdown{false};

namespace {

// The layers' resets, registered as their records' files are initialized.
std::vector<void (*)()>& registered_resets() {
    static std::vector<void (*)()> resets;
    return resets;
}

// Who hears the quota, registered the same way.
struct QuotaHearing {
    void (*grade)(QuotaGrade);
    void (*error)(std::string);
};
std::vector<QuotaHearing>& quota_listeners() {
    static std::vector<QuotaHearing> listeners;
    return listeners;
}

}  // namespace

StateReset::StateReset(void (*reset)()) {
    registered_resets().push_back(reset);
}

QuotaListener::QuotaListener(void (*grade)(QuotaGrade), void (*error)(std::string)) {
    quota_listeners().push_back({grade, error});
}

void tell_quota_grade_unlocked(QuotaGrade grade) {
    for (const QuotaHearing& listener : quota_listeners()) listener.grade(grade);
}

void tell_quota_error_unlocked(std::string text) {
    for (const QuotaHearing& listener : quota_listeners()) listener.error(text);
}

void reset_state_unlocked() {
    for (void (*reset)() : registered_resets()) reset();
    _wake_refresher.heeded.store(true);  // until a refresher says otherwise
}

void Event::set() {
    {
        std::lock_guard guard(mutex);
        flag = true;
    }
    changed.notify_all();
}

void Event::nudge() {
    if (heeded.load(std::memory_order_relaxed)) set();
}

void Event::clear() {
    std::lock_guard guard(mutex);
    flag = false;
}

bool Event::is_set() {
    std::lock_guard guard(mutex);
    return flag;
}

bool Event::wait(double seconds) {
    std::unique_lock guard(mutex);
    if (flag || !(seconds > 0)) return flag;
    if (const WaitDriver* driver = wait_driver()) {
        // Simulated time: the driver may set this event, so it runs without the mutex.
        guard.unlock();
        (*driver)(*this, monotonic_now() + seconds);
        return is_set();
    }
    // Waits longer than a year are as good as forever; the cap keeps the deadline representable.
    double capped = seconds < 3.15e7 ? seconds : 3.15e7;
    changed.wait_for(guard, std::chrono::duration<double>(capped), [this] { return flag; });
    return flag;
}

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::warming:
            return "warming";
        case Mode::live:
            return "live";
        case Mode::holdover:
            break;
    }
    return "holdover";
}

std::string_view grade_name(QuotaGrade grade) {
    switch (grade) {
        case QuotaGrade::unlimited:
            return "unlimited";
        case QuotaGrade::ok:
            return "ok";
        case QuotaGrade::warning:
            return "warning";
        case QuotaGrade::critical:
            return "critical";
        case QuotaGrade::exhausted:
            break;
    }
    return "exhausted";
}

}  // namespace vornd
