// The one way a reading goes in, fetched or shared: the install and the record of its success.
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"

namespace vornd {

Install install_and_record_unlocked(const Json& reading, ExchangeTiming timing, double t,
                                    const char* origin, std::string* error) {
    Install done;
    timing.installed = monotonic_now();
    done.pending = slew_pending_unlocked(t);
    done.installed = install_reading_unlocked(reading, timing, error, &done.report);
    if (!done.installed) return done;
    _state.last_ok = utcnow_iso();
    _state.last_ok_mono = t;
    _state.last_error = nullptr;
    _state.backoff = target_live_refresh_sec_unlocked(t);
    _state.reading_origin = origin;
    publish_model_page_unlocked(t);  // with the new last_ok, so live
    done.correction = _state.slew_total_sec;
    if (_state.slew_start_mono && _state.slew_end_mono)
        done.slew = *_state.slew_end_mono - *_state.slew_start_mono;
    return done;
}

}  // namespace vornd
