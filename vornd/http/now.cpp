// GET /now: the current vorn time and UTC from the model, inside the last reading.
#include <algorithm>

#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

void add_member(std::string& out, std::string_view key) {
    append_json_string(out, key);
    out += ": ";
}

void add_optional_double(std::string& out, const std::optional<double>& value) {
    if (value)
        append_json_double(out, *value);
    else
        out += "null";
}

void add_integer(std::string& out, int64_t value) {
    out += std::to_string(value);
}

}  // namespace

std::string now() {
    bool carries_time = false;
    std::string body = now_answer(&carries_time);
    // The new floor reaches the file before the answer goes out.
    if (carries_time) save_cache();
    return body;
}

std::string now_answer(bool* carries_time) {
    std::shared_ptr<const std::string> members;
    std::string own = now_answer_parts(carries_time, &members);
    if (!members) return own;
    return own.substr(0, kNowMembersAt) + *members + own.substr(kNowMembersAt);
}

std::string now_answer_parts(bool* carries_time, std::shared_ptr<const std::string>* members) {
    std::string body;
    *carries_time = false;
    members->reset();
    {
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        _state.last_client_hit_monotonic = t;
        _wake_refresher.set();
        maybe_finalize_slew_unlocked(t);

        std::optional<ModelEpochs> model;
        if (!_state.cache.is_null()) model = model_epochs_unlocked(t);
        if (!model) {
            body = "{\"status\": \"no_cache_yet\", \"now\": ";
            append_json_string(body, utcnow_iso());
            body += '}';
            return body;  // nothing served, nothing to save
        }

        // The served vorn time never decreases; the model's vorn - UTC difference is kept.
        double vorn = model->vorn;
        double utc = model->utc;
        if (_state.last_served_epoch && vorn < *_state.last_served_epoch) {
            double offset = vorn - utc;
            vorn = *_state.last_served_epoch;
            utc = vorn - offset;
        }
        _state.last_served_epoch = vorn;

        std::string_view mode = mode_unlocked(t);
        auto age = cache_age_sec_unlocked();
        double remaining = _state.slew_end_mono ? std::max(0.0, *_state.slew_end_mono - t) : 0.0;

        // The reading's members go in at kNowMembersAt, shared with every answer in flight.
        body.reserve(512);
        body += '{';
        *members = _state.cache_members_text;
        add_member(body, "vorn_time");
        append_json_string(body, iso_from_epoch(vorn));
        body += ", ";
        add_member(body, "utc_time");
        append_json_string(body, iso_from_epoch(utc));
        body += ", ";
        add_member(body, "daemon_mode");
        append_json_string(body, mode);
        body += ", ";
        add_member(body, "daemon_last_ok");
        append_json_text(body, _state.last_ok);
        body += ", ";
        add_member(body, "daemon_cache_age_sec");
        add_optional_double(body, age ? std::optional(round3(*age)) : std::nullopt);
        body += ", ";
        add_member(body, "daemon_slew_remaining_sec");
        append_json_double(body, round3(remaining));
        body += ", ";
        add_member(body, "quota_status");
        append_json_string(body, _state.quota_status);
        body += ", ";
        add_member(body, "requests_used");
        add_integer(body, _state.requests_used);
        body += ", ";
        add_member(body, "requests_limit");
        append_json_text(body, requests_limit_json());
        body += ", ";
        add_member(body, "confidence");
        append_json_double(body, mode == "live" ? 1.0 : 0.5);
        body += ", ";
        add_member(body, "source");
        std::string source = _state.cache_source;
        source += "|daemon_";
        source += mode;
        append_json_string(body, source);
        body += '}';
    }
    *carries_time = true;
    return body;
}

namespace {

// A stuck disk costs the answer latency, never the descriptor: it goes out at the deadline,
// with the save counted as failed.
void give_up_cache_save(SaveTicket ticket) {
    // A save the writer has already taken up is about to finish: not a failure.
    if (cancel_cache_save(ticket)) record_save_deadline_passed();
}

}  // namespace

// /now's answer goes out only once the cache file holds its served time; the cache writer
// saves for many answers at once, and the io threads serve others meanwhile; it waits at most
// kSaveDeadlineSec.
HttpAnswer now_route() {
    bool carries_time = false;
    HttpAnswer answer;
    answer.body = now_answer_parts(&carries_time, &answer.shared);
    answer.shared_at = kNowMembersAt;
    if (carries_time) {
        // Both run on the session's thread, one after the other: the ticket needs no lock.
        auto ticket = std::make_shared<SaveTicket>();
        answer.before_send = [ticket](Resume resume) {
            *ticket = save_cache_async(std::move(resume));
        };
        answer.give_up = [ticket] { give_up_cache_save(*ticket); };
        answer.wait_sec = kSaveDeadlineSec;
    }
    return answer;
}

}  // namespace vornd
