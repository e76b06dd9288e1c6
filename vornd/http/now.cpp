// GET /now: the current vorn time and UTC from the model, inside the last reading.
#include <algorithm>

#include "vornd/http/detail.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// What an answer with a time says besides the reading's members.
struct NowFacts {
    double vorn;
    double utc;
    Mode mode;
    const Json& last_ok;
    std::optional<double> cache_age;  // rounded
    double slew_remaining;            // rounded
    QuotaGrade quota_grade;
    int64_t requests_used;
    std::string_view reading_source;    // the reading's source as the answer names it
    std::optional<double> error_bound;  // on |served - true vorn time|, seconds
};

struct NowMember {
    std::string_view key;
    void (*add)(JsonObjectText& out, std::string_view key, const NowFacts& facts);
};

// The members /now sets, in their order after the reading's own: the one list of them. The
// reading's members of these names are left out of the answer, so no key appears twice.
constexpr NowMember kNowMembers[] = {
    {"vorn_time", [](JsonObjectText& out, std::string_view key,
                     const NowFacts& facts) { out.add_text(key, iso_from_epoch(facts.vorn)); }},
    {"utc_time", [](JsonObjectText& out, std::string_view key,
                    const NowFacts& facts) { out.add_text(key, iso_from_epoch(facts.utc)); }},
    {"daemon_mode", [](JsonObjectText& out, std::string_view key,
                       const NowFacts& facts) { out.add_text(key, mode_name(facts.mode)); }},
    {"daemon_last_ok", [](JsonObjectText& out, std::string_view key,
                          const NowFacts& facts) { out.add_value(key, facts.last_ok); }},
    {"daemon_cache_age_sec",
     [](JsonObjectText& out, std::string_view key, const NowFacts& facts) {
         out.add_optional_double(key, facts.cache_age);
     }},
    {"daemon_slew_remaining_sec",
     [](JsonObjectText& out, std::string_view key, const NowFacts& facts) {
         out.add_double(key, facts.slew_remaining);
     }},
    {"quota_status",
     [](JsonObjectText& out, std::string_view key, const NowFacts& facts) {
         out.add_text(key, grade_name(facts.quota_grade));
     }},
    {"requests_used", [](JsonObjectText& out, std::string_view key,
                         const NowFacts& facts) { out.add_integer(key, facts.requests_used); }},
    {"requests_limit", [](JsonObjectText& out, std::string_view key,
                          const NowFacts&) { out.add_value(key, requests_limit_json()); }},
    {"confidence",
     [](JsonObjectText& out, std::string_view key, const NowFacts& facts) {
         out.add_double(key, facts.mode == Mode::live ? 1.0 : 0.5);
     }},
    {"source",
     [](JsonObjectText& out, std::string_view key, const NowFacts& facts) {
         std::string source(facts.reading_source);
         source += "|daemon_";
         source += mode_name(facts.mode);
         out.add_text(key, source);
     }},
    {"daemon_error_bound_sec",
     [](JsonObjectText& out, std::string_view key, const NowFacts& facts) {
         out.add_optional_double(key, facts.error_bound);
     }},
};

bool is_now_member(std::string_view key) {
    return std::any_of(std::begin(kNowMembers), std::end(kNowMembers),
                       [&](const NowMember& member) { return member.key == key; });
}

// What the answers take from one reading, made on the first answer that carries it, so that
// the rendering stays off every later answer.
struct ReadingPart {
    // The reading it was made from. Held, so that no other reading can take its address while
    // the part is compared with the one installed.
    std::shared_ptr<const Reading> from;
    // The reading's members except those /now sets, to splice in after the answer's "{";
    // shared by every answer in flight (through an aliasing pointer to the part).
    std::string members;
    std::string source;  // the reading's source, "unknown" when it has none
};

std::shared_ptr<const ReadingPart> make_reading_part(std::shared_ptr<const Reading> reading) {
    const Json& value = reading->value;
    JsonObjectText members(reading->text.size());
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!is_now_member(it.key())) members.add_value(it.key(), it.value());
    std::string source = "unknown";
    auto found = value.find("source");
    if (found != value.end() && !is_empty_value(*found))
        source = found->is_string() ? found->get<std::string>() : json_text(*found);
    return std::make_shared<const ReadingPart>(
        ReadingPart{std::move(reading), members.finish_as_members(), std::move(source)});
}

// The part of the installed reading, remade when another one is installed; call it only with a
// reading there. The pointer is guarded by _lock; a part is never changed once made, so an
// answer that holds one reads it without the lock. Never destroyed, as answers may still run
// while the process ends.
const std::shared_ptr<const ReadingPart>& reading_part_unlocked() {
    static auto* part = new std::shared_ptr<const ReadingPart>;
    if (!*part || (*part)->from != _timekeeping.cache)
        *part = make_reading_part(_timekeeping.cache);
    return *part;
}

// What an answer with a time takes from the state, copied under _lock so that the answer's text
// is made after the lock is let go: the lock is held only for the state's own work.
struct NowTaken {
    double vorn;
    double utc;
    Mode mode;
    Json last_ok;
    std::optional<double> cache_age;  // rounded
    double slew_remaining;            // rounded
    QuotaGrade quota_grade;
    int64_t requests_used;
    std::optional<double> error_bound;
    std::shared_ptr<const ReadingPart> part;
};

}  // namespace

std::string now_answer_parts(bool* carries_time, std::shared_ptr<const std::string>* members,
                             bool* reserved) {
    *carries_time = false;
    if (reserved) *reserved = false;
    members->reset();
    std::optional<NowTaken> taken;
    {
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        // A client that becomes active shortens the poll, and with it the page's live mode.
        bool was_active = note_client_hit_unlocked(t);
        maybe_finalize_slew_unlocked(t);
        if (!was_active) publish_model_page_unlocked(t);

        ServedTime served = served_time_unlocked(t, FloorUse::record);
        if (served.epochs) {
            double vorn = served.epochs->vorn;
            if (auto floor = floor_reserved_for_answers_unlocked(); reserved && floor)
                *reserved = vorn <= *floor;
            note_answer_against_reservation_unlocked(vorn);

            auto age = cache_age_sec_unlocked();
            taken = NowTaken{vorn,
                             served.epochs->utc,
                             current_mode_unlocked(t),
                             _sync.last_ok,
                             age ? std::optional(round3(*age)) : std::nullopt,
                             round3(served.slew_remaining_sec),
                             _quota.quota_grade,
                             _quota.requests_used,
                             error_bound_sec_unlocked(t, vorn),
                             reading_part_unlocked()};
        }
    }
    // The refresher is woken once the lock is let go: a wake is a system call while it waits,
    // and the refresher's first step is to take the lock.
    _wake_refresher.nudge();

    JsonObjectText own(512);
    if (!taken) {
        own.add_text("status", "no_cache_yet");
        own.add_text("now", utcnow_iso());
        return own.finish();  // nothing served, nothing to save
    }
    const NowFacts facts{taken->vorn,        taken->utc,           taken->mode,
                         taken->last_ok,     taken->cache_age,     taken->slew_remaining,
                         taken->quota_grade, taken->requests_used, taken->part->source,
                         taken->error_bound};
    for (const NowMember& member : kNowMembers) member.add(own, member.key, facts);
    // The reading's members go in at kNowMembersAt, shared with every answer in flight.
    const std::string* text = &taken->part->members;
    *members = std::shared_ptr<const std::string>(std::move(taken->part), text);
    *carries_time = true;
    return own.finish();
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
// kSaveDeadlineSec. An answer at or below the durably reserved floor owes no save: a restart
// resumes at or above that floor.
HttpAnswer now_route() {
    bool carries_time = false;
    bool reserved = false;
    HttpAnswer answer;
    answer.body = now_answer_parts(&carries_time, &answer.shared, &reserved);
    answer.shared_at = kNowMembersAt;
    if (carries_time && !reserved) {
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
