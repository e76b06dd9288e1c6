// The control server: plain HTTP on its own port, through which a test queues faults
// (POST/DELETE /faults), changes the true vorn time and the path delays (POST /config), and
// reads the line in force (GET /model) and the counts (GET /stats).
#include <cmath>
#include <string>
#include <utility>

#include "standin.h"

namespace standin {
namespace {

Json stats_json() {
    std::lock_guard guard(g_state.mutex);
    Json stats = Json::object();
    stats["requests"] = g_state.requests;
    stats["authorized"] = g_state.authorized;
    stats["last_key_ok"] = g_state.last_key_ok;
    stats["faults_queued"] = g_state.faults.size();
    stats["offset_sec"] = g_state.offset_sec;
    return stats;
}

// What one POST /config asks for; every member is checked before any of them takes effect.
struct ConfigChange {
    std::optional<double> offset_sec;
    std::optional<double> rate_error_ppm;
    std::optional<double> step_sec;
    std::optional<size_t> padding_bytes;
    std::optional<double> delay_in_ms;
    std::optional<double> delay_out_ms;
    std::optional<double> jitter_in_ms;
    std::optional<double> jitter_out_ms;
};

std::optional<ConfigChange> config_from_json(const Json& fields, std::string* error) {
    ConfigChange change;
    auto number = [&](const char* name, std::optional<double>* out) {
        if (!fields.contains(name)) return true;
        const Json& value = fields[name];
        if (!value.is_number()) {
            *error = std::string(name) + " must be a number";
            return false;
        }
        *out = value.get<double>();
        return true;
    };
    if (!number("offset_sec", &change.offset_sec) ||
        !number("rate_error_ppm", &change.rate_error_ppm) ||
        !number("step_sec", &change.step_sec) || !number("delay_in_ms", &change.delay_in_ms) ||
        !number("delay_out_ms", &change.delay_out_ms) ||
        !number("jitter_in_ms", &change.jitter_in_ms) ||
        !number("jitter_out_ms", &change.jitter_out_ms)) {
        return std::nullopt;
    }
    // vorn time must run forwards.
    if (change.rate_error_ppm && *change.rate_error_ppm <= -1e6) {
        *error = "rate_error_ppm must be above -1000000";
        return std::nullopt;
    }
    for (auto [name, value] : {std::pair{"delay_in_ms", change.delay_in_ms},
                               {"delay_out_ms", change.delay_out_ms},
                               {"jitter_in_ms", change.jitter_in_ms},
                               {"jitter_out_ms", change.jitter_out_ms}}) {
        if (value && !(*value >= 0.0 && *value <= 3600e3)) {
            *error = std::string(name) + " must be between 0 and 3600000";
            return std::nullopt;
        }
    }
    // A large reading, for memory tests: a "padding" member of this many bytes.
    if (fields.contains("padding_bytes")) {
        const Json& value = fields["padding_bytes"];
        if (!value.is_number_unsigned() || value.get<size_t>() > 64 * 1024 * 1024) {
            *error = "padding_bytes must be a whole number of bytes up to 64 MiB";
            return std::nullopt;
        }
        change.padding_bytes = value.get<size_t>();
    }
    return change;
}

void apply_config(const ConfigChange& change) {
    long long now = steady_ns();
    std::lock_guard guard(g_state.mutex);
    double step = change.step_sec.value_or(0.0);
    if (change.offset_sec) step += *change.offset_sec - g_state.offset_sec;
    bool bends = change.rate_error_ppm && *change.rate_error_ppm != g_state.rate_error_ppm;
    if (change.rate_error_ppm) g_state.rate_error_ppm = *change.rate_error_ppm;
    if (step != 0.0 || bends) {
        rebase_locked(now, std::llround(step * 1e9), rate_of(g_state.rate_error_ppm));
        g_state.offset_sec += step;
    }
    if (change.padding_bytes) g_state.padding_bytes = *change.padding_bytes;
    if (change.delay_in_ms) g_state.delays.in_ms = *change.delay_in_ms;
    if (change.delay_out_ms) g_state.delays.out_ms = *change.delay_out_ms;
    if (change.jitter_in_ms) g_state.delays.jitter_in_ms = *change.jitter_in_ms;
    if (change.jitter_out_ms) g_state.delays.jitter_out_ms = *change.jitter_out_ms;
}

Json segment_json(const Segment& segment) {
    Json piece = Json::object();
    piece["mono"] = static_cast<double>(segment.mono_ns) / 1e9;
    piece["vorn"] = static_cast<double>(segment.vorn_ns) / 1e9;
    piece["rate"] = segment.rate;
    return piece;
}

// The true vorn time: at monotonic instant x (seconds), vorn + (x - mono) * rate, in epoch
// seconds, until the next change; "segments" lists the pieces so far, oldest first.
Json model_json() {
    long long now = steady_ns();
    std::lock_guard guard(g_state.mutex);
    Json model = segment_json(g_state.segments.back());
    model["rate_error_ppm"] = g_state.rate_error_ppm;
    model["offset_sec"] = g_state.offset_sec;
    model["delay_in_ms"] = g_state.delays.in_ms;
    model["delay_out_ms"] = g_state.delays.out_ms;
    model["jitter_in_ms"] = g_state.delays.jitter_in_ms;
    model["jitter_out_ms"] = g_state.delays.jitter_out_ms;
    model["mono_now"] = static_cast<double>(now) / 1e9;
    model["vorn_now"] = static_cast<double>(vorn_at(g_state.segments.back(), now)) / 1e9;
    Json segments = Json::array();
    for (const Segment& segment : g_state.segments) segments.push_back(segment_json(segment));
    model["segments"] = std::move(segments);
    return model;
}

Response control_answer(const Request& request) {
    std::string target(request.target());
    auto bad = [&](const std::string& why) {
        return json_response(request, http::status::bad_request, {{"error", why}});
    };
    if (target == "/stats" && request.method() == http::verb::get) {
        return json_response(request, http::status::ok, stats_json());
    }
    if (target == "/faults" && request.method() == http::verb::delete_) {
        std::lock_guard guard(g_state.mutex);
        g_state.faults.clear();
        return json_response(request, http::status::ok, {{"ok", true}});
    }
    if (target == "/faults" && request.method() == http::verb::post) {
        Json fields = Json::parse(request.body(), nullptr, false);
        if (fields.is_discarded()) return bad("body is not JSON");
        std::string error;
        std::optional<Fault> fault = fault_from_json(fields, &error);
        if (!fault) return bad(error);
        std::lock_guard guard(g_state.mutex);
        g_state.faults.push_back(*fault);
        return json_response(request, http::status::ok,
                             {{"ok", true}, {"queued", g_state.faults.size()}});
    }
    if (target == "/config" && request.method() == http::verb::post) {
        Json fields = Json::parse(request.body(), nullptr, false);
        if (!fields.is_object()) return bad("body is not a JSON object");
        std::string error;
        std::optional<ConfigChange> change = config_from_json(fields, &error);
        if (!change) return bad(error);
        apply_config(*change);
        return json_response(request, http::status::ok, {{"ok", true}});
    }
    if (target == "/model" && request.method() == http::verb::get) {
        return json_response(request, http::status::ok, model_json());
    }
    return json_response(request, http::status::not_found, {{"error", "not_found"}});
}

}  // namespace

void handle_control(tcp::socket socket) {
    beast::flat_buffer buffer;
    std::optional<Request> request = read_request(socket, buffer);
    if (!request) return;
    write_answer(socket, control_answer(*request));
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace standin
