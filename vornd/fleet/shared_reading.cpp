// Shared readings: the daemon that fetched publishes its reading in etcd, and the others install
// it instead of fetching while it is younger than their poll interval. A short "turn" key,
// created only while absent, decides which daemon fetches.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "vornd/fleet/detail.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

// The range answer inside a txn's response number index; null when it is not there.
const Json* txn_range(const Json& body, size_t index) {
    // etcd lists one response per operation of the branch that ran, in order. A missing or short
    // list, or an operation without a range answer (a put answers with response_put), gives null
    // instead of throwing.
    auto responses = body.find("responses");
    if (responses == body.end() || !responses->is_array() || responses->size() <= index)
        return nullptr;
    const Json& response = (*responses)[index];
    if (!response.is_object()) return nullptr;
    auto range = response.find("response_range");
    return range != response.end() && range->is_object() ? &*range : nullptr;
}

// The bare range request for the turn key, used both to read who holds the turn and, as a delete
// range, to free it.
Json turn_key() {
    return Json{{"key", base64_encode(fleet_key("fetch_turn"))}};
}

// Holds while the turn key is this daemon's: another's is never taken away.
Json turn_is_mine() {
    // Compares the stored value with this instance's tag, which take_fetch_turn's put writes. So
    // once another daemon has taken the turn over, neither publish_reading nor release_fetch_turn
    // deletes it.
    return Json{{"key", base64_encode(fleet_key("fetch_turn"))},
                {"result", "EQUAL"},
                {"target", "VALUE"},
                {"value", base64_encode(fleet_instance_tag())}};
}

}  // namespace

// Made once per process from two random_device draws, as 16 hex digits that fit the 24-byte buffer
// with its terminator. The static initializer runs once even with concurrent callers, and every
// later call returns the same text.
std::string fleet_instance_tag() {
    static const std::string instance = [] {
        std::random_device random;
        char text[24];
        std::snprintf(text, sizeof text, "%08x%08x", random(), random());
        return std::string(text);
    }();
    return instance;
}

std::optional<SharedReading> parse_shared_reading(const Json& body, const std::string& key,
                                                  std::string* error) {
    // An absent kvs and an empty one both mean nothing is published. Error is then set to empty,
    // which callers tell apart from a fault with a reason.
    auto kvs = body.find("kvs");
    if (kvs == body.end() || (kvs->is_array() && kvs->empty())) {
        *error = "";
        return std::nullopt;  // none published
    }
    // A range on a single key holds at most one kv, so more than one, or one that is not an
    // object, is a malformed answer.
    if (!kvs->is_array() || kvs->size() != 1 || !kvs->front().is_object()) {
        *error = "shared reading: kvs is not a list of one key";
        return std::nullopt;
    }
    const Json& kv = kvs->front();
    auto name = kv.find("key");
    auto value = kv.find("value");
    // The key is compared after base64 decoding, since etcd's JSON gateway sends keys and values
    // base64 encoded.
    if (name == kv.end() || !name->is_string() || base64_decode(name->get<std::string>()) != key) {
        *error = "shared reading: another key than the one asked for";
        return std::nullopt;
    }
    std::optional<std::string> text;
    // A value that is missing, not a string or not valid base64 leaves text empty and is refused
    // below.
    if (value != kv.end() && value->is_string()) text = base64_decode(value->get<std::string>());
    if (!text) {
        *error = "shared reading: the value is not base64";
        return std::nullopt;
    }
    // parse_json writes its reason into error, which is then prefixed so the source shows in the
    // report.
    std::optional<Json> parsed = parse_json(*text, error);
    if (!parsed) {
        *error = "shared reading: " + *error;
        return std::nullopt;
    }
    SharedReading out;
    if (!parsed->is_object()) {
        *error = "shared reading is not a JSON object";
        return std::nullopt;
    }
    auto reading = parsed->find("reading");
    auto wall = parsed->find("wall_micros");
    auto trip = parsed->find("round_trip_sec");
    auto by = parsed->find("by");
    // Reading, wall_micros and by are required, while round_trip_sec is optional and taken as 0.0
    // when absent or not a number.
    if (reading == parsed->end() || !reading->is_object() || wall == parsed->end() ||
        !wall->is_number_integer() || by == parsed->end() || !by->is_string()) {
        *error = "shared reading lacks its reading, wall_micros or by";
        return std::nullopt;
    }
    out.reading = *reading;
    out.wall_micros = wall->get<int64_t>();
    out.round_trip_sec = trip != parsed->end() && trip->is_number() ? trip->get<double>() : 0.0;
    out.by = by->get<std::string>();
    if (auto print = parsed->find("fingerprint"); print != parsed->end() && print->is_string())
        out.fingerprint = print->get<std::string>().substr(0, 128);
    // Any reading whose fingerprint differs from this daemon's is refused. Only a non-empty one is
    // recorded through note_foreign_fingerprint, which fleet_report shows.
    if (out.fingerprint != fleet_fingerprint()) {
        if (!out.fingerprint.empty()) note_foreign_fingerprint(out.fingerprint);
        *error = "shared reading of another upstream or key refused (fingerprint " +
                 (out.fingerprint.empty() ? std::string("none") : out.fingerprint) + ")";
        return std::nullopt;
    }
    return out;
}

// Writes each member parse_shared_reading requires, and this daemon's own fingerprint, so a daemon
// with the same fingerprint accepts the text.
std::string shared_reading_text(const Json& reading, int64_t wall_micros, double round_trip_sec,
                                const std::string& by) {
    JsonObjectText out;
    out.add_value("reading", reading);
    out.add_integer("wall_micros", wall_micros);
    out.add_double("round_trip_sec", round_trip_sec);
    out.add_text("by", by);
    out.add_text("fingerprint", fleet_fingerprint());
    return out.finish();
}

// Every key sits under /vornd/fleet/FLEET_NAME/, as do fleet_counter_key's quota keys, so the
// watch on fleet_key("") covers the reading, the turn and the counts.
std::string fleet_key(const char* leaf) {
    return "/vornd/fleet/" + config.FLEET_NAME + "/" + leaf;
}

// An absent turn comes back as not taken with mod_revision 0. A present one carries its
// mod_revision, which take_fetch_turn can later match to replace exactly that version.
TurnSeen turn_from_range(const Json& range) {
    TurnSeen out;
    auto kvs = range.find("kvs");
    if (kvs == range.end() || !kvs->is_array() || kvs->empty() || !kvs->front().is_object())
        return out;
    out.taken = true;
    out.mod_revision = etcd_int(kvs->front(), "mod_revision").value_or(0);
    return out;
}

std::optional<FleetKeysRead> read_fleet_keys(std::string* error) {
    // The reading, the turn and the month's count in one exchange: a txn without conditions
    // runs all three ranges.
    std::optional<std::string> period;
    {
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        period = _quota.usage_period_start;
    }
    Json ranges =
        Json::array({Json{{"request_range", {{"key", base64_encode(fleet_key("reading"))}}}},
                     Json{{"request_range", turn_key()}}});
    // With no usage period there is no counter key: the txn has two ranges, and index 2 is never
    // looked at.
    if (period)
        ranges.push_back(
            Json{{"request_range", {{"key", base64_encode(fleet_counter_key(*period))}}}});
    // With no compare, etcd runs the success branch, so all ranges are read at a single revision.
    EtcdAnswer answer = etcd_post("/v3/kv/txn", Json{{"success", ranges}});
    // A cycle that installs the reading may talk to etcd only here: it tells whether etcd answers.
    if (!answer.answered) {
        note_etcd_down(answer.error);
        *error = answer.error;
        return std::nullopt;
    }
    note_etcd_up();
    const Json* reading = txn_range(answer.body, 0);
    const Json* turn = txn_range(answer.body, 1);
    std::optional<int64_t> revision;
    // The header revision is the store's revision at this read, and the watch starts one past it,
    // so no change made after the read is missed.
    if (auto header = answer.body.find("header");
        header != answer.body.end() && header->is_object())
        revision = etcd_int(*header, "revision");
    // The reading and turn ranges and a positive revision are required. A missing counter range
    // only skips the count update.
    if (!reading || !turn || !revision || *revision <= 0) {
        *error = "etcd's answer to a txn holds no ranges or no revision";
        return std::nullopt;
    }
    // note_counter_range updates the local count and drops a counter it cannot parse or whose
    // fingerprint differs.
    if (const Json* counter = period ? txn_range(answer.body, 2) : nullptr)
        note_counter_range(*period, *counter);
    return FleetKeysRead{*revision, *reading, *turn};
}

// Empty text means nothing was published, which is no fault; any other text is the parse's reason
// and counts as unreadable.
ReadingError published_reading_error(std::string text) {
    ReadingFault fault = text.empty() ? ReadingFault::none : ReadingFault::unreadable;
    return ReadingError{fault, std::move(text)};
}

// Only a failed etcd read is etcd_away. The turn, when asked for, is filled before the reading is
// parsed, so the caller learns it even when the reading is unreadable.
std::optional<SharedReading> read_shared_reading(ReadingError* error, TurnSeen* turn) {
    std::string text;
    std::optional<FleetKeysRead> read = read_fleet_keys(&text);
    if (!read) {
        *error = ReadingError{ReadingFault::etcd_away, std::move(text)};
        return std::nullopt;
    }
    if (turn) *turn = turn_from_range(read->turn);
    std::optional<SharedReading> shared =
        parse_shared_reading(read->reading, fleet_key("reading"), &text);
    *error = published_reading_error(std::move(text));
    return shared;
}

// With stale_revision 0, the compare is create_revision 0, which holds only while the key is
// absent. With stale_revision 42, it is mod_revision 42, so the turn is taken over only if it is
// still the version judged stale; a rewrite or a new holder fails it.
FetchTurn take_fetch_turn(int64_t stale_revision, std::string* error,
                          std::optional<SharedReading>* published, ReadingError* published_error,
                          TurnSeen* now) {
    std::string key = base64_encode(fleet_key("fetch_turn"));
    Json compare = {{"key", key}, {"result", "EQUAL"}};
    if (stale_revision > 0) {
        compare["target"] = "MOD";
        compare["mod_revision"] = std::to_string(stale_revision);
    } else {
        compare["target"] = "CREATE";
        compare["create_revision"] = "0";
    }
    Json put = {{"key", key}, {"value", base64_encode(fleet_instance_tag())}};
    // Won, the same exchange reads the reading (one published since the look saves the fetch)
    // and the count, which the claim then starts from instead of reading it again.
    std::string reading_key = fleet_key("reading");
    // The success branch's order (put at 0, reading at 1, counter at 2) fixes the indexes read
    // below.
    Json ranges = Json::array({Json{{"request_put", put}},
                               Json{{"request_range", {{"key", base64_encode(reading_key)}}}}});
    std::optional<std::string> period;
    {
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        period = _quota.usage_period_start;
    }
    if (period)
        ranges.push_back(
            Json{{"request_range", {{"key", base64_encode(fleet_counter_key(*period))}}}});
    // When the turn is lost, the failure branch reads the turn, so the caller learns its holder's
    // revision in the same exchange.
    Json txn = {{"compare", Json::array({compare})},
                {"success", ranges},
                {"failure", Json::array({Json{{"request_range", turn_key()}}})}};
    EtcdAnswer answer = etcd_post("/v3/kv/txn", txn);
    // With no answer, the put may or may not have landed, so the result is unknown rather than
    // taken or mine.
    if (!answer.answered) {
        *error = answer.error;
        return FetchTurn::unknown;
    }
    auto succeeded = answer.body.find("succeeded");
    bool won = succeeded != answer.body.end() && succeeded->is_boolean() && succeeded->get<bool>();
    if (!won) {
        // Index 0 here is the failure branch's only range.
        const Json* turn = txn_range(answer.body, 0);
        *now = turn ? turn_from_range(*turn) : TurnSeen{};
        return FetchTurn::taken;
    }
    std::string published_text;
    // published and published_error are written only when the turn is won; an answer without the
    // range counts as unreadable.
    if (const Json* reading = txn_range(answer.body, 1))
        *published = parse_shared_reading(*reading, reading_key, &published_text);
    else
        published_text = "shared reading: etcd's answer holds no range";
    *published_error = published_reading_error(std::move(published_text));
    // offer_counter_read both updates the local count and keeps the parsed counter, so the next
    // claim on the same key starts from it.
    if (const Json* counter = period ? txn_range(answer.body, 2) : nullptr)
        offer_counter_read(*period, *counter);
    return FetchTurn::mine;
}

bool publish_reading(const Json& reading, int64_t wall_micros, double round_trip_sec,
                     std::string* error) {
    std::string text =
        shared_reading_text(reading, wall_micros, round_trip_sec, fleet_instance_tag());
    // Checked before any exchange, so an oversized reading costs no etcd traffic and leaves the
    // turn held.
    if (text.size() > kMaxSharedReadingBytes) {
        *error = "reading too large to share";
        return false;
    }
    // No lease: a reader takes it only while younger than its poll interval, so an old one
    // left behind is harmless, and each publish costs one exchange.
    // The reading goes in and the turn comes free in one transaction.
    Json put = {{"key", base64_encode(fleet_key("reading"))}, {"value", base64_encode(text)}};
    // While the turn is this daemon's, the reading goes in and the turn is deleted atomically, so
    // no daemon sees the turn free without the new reading. Otherwise the reading is still written
    // and the other holder keeps its turn.
    Json txn = {{"compare", Json::array({turn_is_mine()})},
                {"success", Json::array({Json{{"request_put", put}},
                                         Json{{"request_delete_range", turn_key()}}})},
                {"failure", Json::array({Json{{"request_put", put}}})}};
    EtcdAnswer answer = etcd_post("/v3/kv/txn", txn);
    if (!answer.answered) {
        *error = answer.error;
        return false;
    }
    // Both branches put the reading, so an answer alone means it was published, whichever branch
    // ran.
    return true;
}

void release_fetch_turn() {
    // Frees the turn without publishing, and only while it is still this daemon's. The answer is
    // ignored: if the delete is lost, the key stays until take_fetch_turn takes it over by its
    // revision.
    Json txn = {{"compare", Json::array({turn_is_mine()})},
                {"success", Json::array({Json{{"request_delete_range", turn_key()}}})}};
    etcd_post("/v3/kv/txn", txn);
}

}  // namespace vornd
