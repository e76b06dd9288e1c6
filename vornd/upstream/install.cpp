// The one way a reading goes in, fetched or shared: the install and the record of its success.
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"

namespace vornd {

Install install_and_record_unlocked(const Json& reading, ExchangeTiming timing, double t,
                                    ReadingOrigin origin, std::string* error) {
    Install done;
    timing.installed = monotonic_now();
    done.pending = slew_pending_unlocked(t);
    done.installed = install_reading_unlocked(reading, timing, error, &done.report);
    if (!done.installed) return done;
    record_success_unlocked(t, origin);
    publish_model_page_unlocked(t);  // with the new last_ok, so live
    done.correction = _timekeeping.slew_total_sec;
    if (_timekeeping.slew_start_mono && _timekeeping.slew_end_mono)
        done.slew = *_timekeeping.slew_end_mono - *_timekeeping.slew_start_mono;
    return done;
}

}  // namespace vornd
