// vorn-standin: a stand-in for the vorn time service, for tests. It answers GET /time with a
// reading, checks x-api-key, and plays scripted faults that a control server on its own port
// queues up.
//
//   vorn-standin [--port N] [--control-port N] [--cert FILE --key FILE] [--api-key KEY]
//                [--offset SEC] [--rate-error PPM] [--port-file FILE]
//
// Both servers bind 127.0.0.1 only; port 0 picks a free one, and --port-file receives
// "PORT CONTROL_PORT\n" once both listen. The stand-in never prints the key.
//
// The true vorn time is a piecewise-linear function of the host's monotonic clock
// (steady_clock, CLOCK_MONOTONIC, which Python's time.monotonic() reads too): at start it is
// the wall clock (UTC) plus the offset, and from then on it advances by 1 + rate_error·1e-6
// seconds per monotonic second. POST /config changes it from the instant of the change on:
// a new rate_error_ppm bends the line there with no jump, a new offset_sec steps it by the
// difference from the old offset, step_sec steps it by that much (and moves offset_sec with
// it). GET /model gives the line in force and the ones before it, so that a test can tell the
// true vorn time at any monotonic instant. A reading's utc_time is the host's wall clock, its
// vorn_time the true vorn time at the instant it is stamped.
//
// Each request to the time port goes through a path with a delay each way: once the request
// is read, the stand-in waits delay_in_ms plus a uniform draw from [0, jitter_in_ms], stamps
// the reading, waits delay_out_ms plus a draw from [0, jitter_out_ms] from the stamp on, and
// then writes the answer, or plays the scripted fault (whose own delay_sec is spent before the
// stamp, so that a slow answer's reading is made late, as a slow service would make it).
// Both waits sleep until an instant on the monotonic clock, with the timer slack at its least.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::ordered_json;

// ---- Settings and shared state ---------------------------------------------------------------

struct Options {
    unsigned short port = 0;
    unsigned short control_port = 0;
    std::string cert_file;
    std::string key_file;
    std::optional<std::string> api_key;  // absent: every request is authorized
    double offset_sec = 0.0;
    double rate_error_ppm = 0.0;
    std::string port_file;
};

// One scripted fault; count is how many /time requests it still applies to (-1: forever).
struct Fault {
    std::optional<unsigned> status;
    std::optional<std::string> body;
    std::optional<size_t> body_bytes;
    bool garbage = false;  // body_bytes as raw bytes rather than a JSON string
    double delay_sec = 0.0;
    bool drop = false;
    bool reset_mid_body = false;
    bool hang = false;
    long long count = 1;
};

// One straight piece of the true vorn time: at monotonic instant x (nanoseconds of
// steady_clock), vorn = vorn_ns + (x - mono_ns) * rate, until the next piece begins.
struct Segment {
    long long mono_ns;
    long long vorn_ns;  // epoch nanoseconds on the vorn scale
    double rate;        // vorn seconds per monotonic second
};

// The path a /time request takes: the delays before the reading is stamped (in) and before the
// answer goes out (out), each with an added uniform jitter of up to jitter_*.
struct PathDelays {
    double in_ms = 0.0;
    double out_ms = 0.0;
    double jitter_in_ms = 0.0;
    double jitter_out_ms = 0.0;
};

struct StandinState {
    std::mutex mutex;
    double offset_sec = 0.0;  // vorn - UTC at start, moved by each new offset and each step
    double rate_error_ppm = 0.0;
    std::vector<Segment> segments;  // oldest first; back() is in force
    PathDelays delays;
    std::deque<Fault> faults;
    long long requests = 0;
    long long authorized = 0;
    bool last_key_ok = false;
    long long readings_served = 0;
    size_t padding_bytes = 0;  // a "padding" member of so many bytes in every reading
};

// At most this many pieces of the line are kept for /model; older ones are dropped.
constexpr size_t kMaxSegments = 4096;

StandinState g_state;
std::optional<std::string> g_api_key;

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long vorn_at(const Segment& segment, long long mono_ns) {
    return segment.vorn_ns +
           std::llround(static_cast<double>(mono_ns - segment.mono_ns) * segment.rate);
}

double rate_of(double ppm) {
    return 1.0 + ppm * 1e-6;
}

// Starts a new piece at mono_ns, step_ns away from where the old one is then, at a new rate.
// The caller holds g_state.mutex.
void rebase_locked(long long mono_ns, long long step_ns, double rate) {
    long long vorn_ns = vorn_at(g_state.segments.back(), mono_ns) + step_ns;
    if (g_state.segments.size() >= kMaxSegments) {
        g_state.segments.erase(g_state.segments.begin());
    }
    g_state.segments.push_back({mono_ns, vorn_ns, rate});
}

void log_line(const std::string& text) {
    static std::mutex log_mutex;
    std::lock_guard guard(log_mutex);
    std::cerr << "vorn-standin: " << text << "\n";
}

// ---- Time texts ------------------------------------------------------------------------------

// YYYY-MM-DDTHH:MM:SS.ffffffZ for epoch microseconds.
std::string z_form(long long micros) {
    long long seconds = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    long long fraction = micros - seconds * 1000000;
    std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  fraction);
    return text;
}

// The instant a reading is stamped: the monotonic clock and the wall clock, read together.
struct Stamp {
    long long mono_ns;
    long long utc_micros;
};

Stamp stamp_now() {
    long long mono = steady_ns();
    long long utc = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return {mono, utc};
}

long long floor_div(long long value, long long divisor) {
    long long quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

Json make_reading(const Stamp& stamp) {
    long long index;
    long long vorn_ns;
    size_t padding;
    {
        std::lock_guard guard(g_state.mutex);
        index = ++g_state.readings_served;
        // The piece in force at the stamp: a change that came in since then began later.
        auto piece = std::find_if(g_state.segments.rbegin(), g_state.segments.rend(),
                                  [&](const Segment& s) { return s.mono_ns <= stamp.mono_ns; });
        vorn_ns = vorn_at(piece == g_state.segments.rend() ? g_state.segments.front() : *piece,
                          stamp.mono_ns);
        padding = g_state.padding_bytes;
    }
    Json reading = Json::object();
    reading["vorn_time"] = z_form(floor_div(vorn_ns, 1000));
    reading["utc_time"] = z_form(stamp.utc_micros);
    reading["source"] = "vorn-standin";
    reading["epoch_index"] = index;
    reading["server"] = "vorn-standin/1";
    reading["leap_hint"] = nullptr;
    if (padding > 0) reading["padding"] = std::string(padding, 'p');
    return reading;
}

// ---- HTTP plumbing ---------------------------------------------------------------------------

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response json_response(const Request& request, http::status status, const Json& body) {
    Response response{status, request.version()};
    response.set(http::field::server, "vorn-standin/1");
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = body.dump();
    response.prepare_payload();
    return response;
}

// Reads one request; nullopt when the client went away or sent something unreadable.
template <class Stream>
std::optional<Request> read_request(Stream& stream, beast::flat_buffer& buffer) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
}

template <class Stream>
void write_raw(Stream& stream, const std::string& bytes) {
    beast::error_code ec;
    net::write(stream, net::buffer(bytes), ec);
}

// Sends a whole answer in one write: headers and body written apart go out as two segments
// (a TLS stream writes one buffer at a time), and the second then waits for the client's
// delayed acknowledgement of the first.
template <class Stream>
void write_answer(Stream& stream, const Response& response) {
    std::ostringstream bytes;
    bytes << response;
    write_raw(stream, bytes.str());
}

// Waits until the client closes (or the connection fails), answering nothing.
template <class Stream>
void hold_until_client_goes(Stream& stream) {
    char sink[1024];
    beast::error_code ec;
    while (!ec) stream.read_some(net::buffer(sink), ec);
}

// ---- Faults ----------------------------------------------------------------------------------

std::optional<Fault> fault_from_json(const Json& fields, std::string* error) {
    if (!fields.is_object()) {
        *error = "fault must be a JSON object";
        return std::nullopt;
    }
    Fault fault;
    try {
        if (fields.contains("status")) fault.status = fields["status"].get<unsigned>();
        if (fields.contains("body")) fault.body = fields["body"].get<std::string>();
        if (fields.contains("body_bytes")) fault.body_bytes = fields["body_bytes"].get<size_t>();
        if (fields.contains("garbage")) fault.garbage = fields["garbage"].get<bool>();
        if (fields.contains("delay_sec")) fault.delay_sec = fields["delay_sec"].get<double>();
        if (fields.contains("drop")) fault.drop = fields["drop"].get<bool>();
        if (fields.contains("reset_mid_body"))
            fault.reset_mid_body = fields["reset_mid_body"].get<bool>();
        if (fields.contains("hang")) fault.hang = fields["hang"].get<bool>();
        if (fields.contains("count")) fault.count = fields["count"].get<long long>();
    } catch (const std::exception& e) {
        *error = std::string("bad fault member: ") + e.what();
        return std::nullopt;
    }
    if (fault.status && (*fault.status < 100 || *fault.status > 999)) {
        *error = "status must be 100..999";
        return std::nullopt;
    }
    if (fault.count == 0 || fault.count < -1) {
        *error = "count must be positive or -1";
        return std::nullopt;
    }
    if (fault.body_bytes && *fault.body_bytes > 64 * 1024 * 1024) {
        *error = "body_bytes above 64 MiB";
        return std::nullopt;
    }
    return fault;
}

// Takes the fault for the next authorized /time request, if one is queued.
std::optional<Fault> take_fault() {
    std::lock_guard guard(g_state.mutex);
    if (g_state.faults.empty()) return std::nullopt;
    Fault fault = g_state.faults.front();
    if (fault.count > 0 && --g_state.faults.front().count == 0) g_state.faults.pop_front();
    return fault;
}

std::string fault_body(const Fault& fault, unsigned status, const Stamp& stamp) {
    if (fault.body) return *fault.body;
    if (fault.body_bytes) {
        size_t n = *fault.body_bytes;
        if (fault.garbage || n < 2) {
            std::string bytes(n, '\0');
            for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>("\xff{[\"<\x01"[i % 6]);
            return bytes;
        }
        return "\"" + std::string(n - 2, 'x') + "\"";
    }
    if (status != 200) return Json{{"error", "scripted fault"}}.dump();
    return make_reading(stamp).dump();
}

std::string raw_head(unsigned status, size_t content_length) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Scripted\r\nServer: vorn-standin/1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

// Plays a fault on the connection. Returns false when the connection must be closed at once,
// with no further (TLS) goodbye. Its delay_sec has passed already, before the stamp.
template <class Stream>
bool play_fault(Stream& stream, const Fault& fault, const Stamp& stamp) {
    if (fault.hang) {
        hold_until_client_goes(stream);
        return false;
    }
    if (fault.drop) return false;
    unsigned status = fault.status.value_or(200);
    std::string body = fault_body(fault, status, stamp);
    if (fault.reset_mid_body) {
        write_raw(stream, raw_head(status, body.size() + 1000) + body.substr(0, body.size() / 2));
        return false;
    }
    write_raw(stream, raw_head(status, body.size()) + body);
    return true;
}

// ---- The time service ------------------------------------------------------------------------

bool key_ok(const Request& request) {
    if (!g_api_key) return true;
    auto field = request.find("x-api-key");
    return field != request.end() && field->value() == *g_api_key;
}

// How long one request's path takes: in, from the moment it is read to the stamp; out, from
// the stamp to the answer.
struct PathPlan {
    std::chrono::steady_clock::duration in;
    std::chrono::steady_clock::duration out;
};

double jitter_draw(double upto_ms) {
    if (upto_ms <= 0.0) return 0.0;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, upto_ms)(generator);
}

PathPlan plan_path() {
    PathDelays delays;
    {
        std::lock_guard guard(g_state.mutex);
        delays = g_state.delays;
    }
    auto ms = [](double value) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(value));
    };
    return {ms(delays.in_ms + jitter_draw(delays.jitter_in_ms)),
            ms(delays.out_ms + jitter_draw(delays.jitter_out_ms))};
}

// The answer to a request that is not an authorized GET /time, or nullopt for one that is.
std::optional<Response> refusal_for(const Request& request, bool authorized) {
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    if (path != "/time") {
        return json_response(request, http::status::not_found, {{"error", "not_found"}});
    }
    if (request.method() != http::verb::get) {
        Response response = json_response(request, http::status::method_not_allowed,
                                          {{"error", "method_not_allowed"}});
        response.set(http::field::allow, "GET");
        return response;
    }
    if (!authorized) {
        log_line("GET /time -> 401 (missing or wrong key)");
        return json_response(request, http::status::unauthorized, {{"error", "unauthorized"}});
    }
    return std::nullopt;
}

// Answers one request of the time service; false when the connection must be cut.
template <class Stream>
bool serve_time_request(Stream& stream, const Request& request,
                        std::chrono::steady_clock::time_point read_at) {
    bool authorized = key_ok(request);
    {
        std::lock_guard guard(g_state.mutex);
        ++g_state.requests;
        if (authorized) ++g_state.authorized;
        g_state.last_key_ok = authorized;
    }
    // Each wait runs to an instant on the monotonic clock, so that the time spent in between
    // does not add to it; the way out counts from the stamp itself, so that the reading is at
    // least that old when it arrives however late the stamp came.
    PathPlan plan = plan_path();
    std::this_thread::sleep_until(read_at + plan.in);
    std::optional<Response> refusal = refusal_for(request, authorized);
    std::optional<Fault> fault;
    if (!refusal) fault = take_fault();
    // A fault's own delay comes before the stamp: the reading of a slow answer is made late.
    if (fault && fault->delay_sec > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(fault->delay_sec));
    }
    Stamp stamp = stamp_now();
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stamp.mono_ns)) + plan.out);
    if (refusal) {
        write_answer(stream, *refusal);
        return true;
    }
    if (fault) {
        log_line("GET /time -> scripted fault");
        return play_fault(stream, *fault, stamp);
    }
    log_line("GET /time -> 200");
    write_answer(stream, json_response(request, http::status::ok, make_reading(stamp)));
    return true;
}

template <class Stream>
bool serve_time_connection(Stream& stream) {
    beast::flat_buffer buffer;
    std::optional<Request> request = read_request(stream, buffer);
    if (!request) return false;
    auto read_at = std::chrono::steady_clock::now();
    try {
        return serve_time_request(stream, *request, read_at);
    } catch (const std::exception& e) {
        log_line(std::string("connection ended: ") + e.what());
        return false;
    }
}

void handle_plain_time(tcp::socket socket) {
    if (serve_time_connection(socket)) {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }
}

void handle_tls_time(tcp::socket socket, ssl::context& context) {
    ssl::stream<tcp::socket&> stream(socket, context);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    if (serve_time_connection(stream)) stream.shutdown(ec);
}

// ---- The control server ----------------------------------------------------------------------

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

void handle_control(tcp::socket socket) {
    beast::flat_buffer buffer;
    std::optional<Request> request = read_request(socket, buffer);
    if (!request) return;
    write_answer(socket, control_answer(*request));
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

// ---- Start-up --------------------------------------------------------------------------------

constexpr const char* kHelp =
    "usage: vorn-standin [--port N] [--control-port N] [--cert FILE --key FILE]\n"
    "                    [--api-key KEY] [--offset SEC] [--rate-error PPM]\n"
    "                    [--port-file FILE]\n"
    "\n"
    "A stand-in for the vorn time service, for tests and scripts/run. GET /time answers a\n"
    "reading; scripted faults and settings come in through a control server on its own port.\n"
    "The true vorn time starts at UTC + offset and then runs on the monotonic clock at\n"
    "1 + rate_error * 1e-6 seconds per second; a reading carries it as of the instant the\n"
    "reading is stamped, which each request's path delays set (see POST /config).\n"
    "\n"
    "  --port N           port of the time service on 127.0.0.1 (0: a free one) [0]\n"
    "  --control-port N   port of the control server on 127.0.0.1 (0: a free one) [0]\n"
    "  --cert FILE        server certificate chain (PEM): serve /time over HTTPS\n"
    "  --key FILE         its private key (PEM); goes with --cert [plain HTTP without both]\n"
    "  --api-key KEY      the x-api-key to require [none: every request is authorized]\n"
    "  --offset SEC       vorn time minus UTC, seconds [0]\n"
    "  --rate-error PPM   rate error of vorn time against the monotonic clock, ppm [0]\n"
    "  --port-file FILE   write \"PORT CONTROL_PORT\\n\" there once both servers listen\n"
    "  --help             print this text and exit\n"
    "\n"
    "Control API (plain HTTP on the control port):\n"
    "  POST /faults    queue a fault for the next /time requests: {\"status\", \"body\",\n"
    "                  \"body_bytes\", \"garbage\", \"delay_sec\", \"drop\", \"reset_mid_body\",\n"
    "                  \"hang\", \"count\" (-1: for ever)}\n"
    "  DELETE /faults  clear the queue\n"
    "  POST /config    any of these members, all checked before any takes effect (400):\n"
    "                  offset_sec      vorn - UTC; a new value steps vorn time by the change\n"
    "                  step_sec        step vorn time by this much now (either sign)\n"
    "                  rate_error_ppm  the rate from now on, with no jump (above -1000000)\n"
    "                  delay_in_ms     wait after a request is read, before the stamp [0]\n"
    "                  delay_out_ms    wait after the stamp, before the answer [0]\n"
    "                  jitter_in_ms    up to this much more on the way in, uniform [0]\n"
    "                  jitter_out_ms   up to this much more on the way out, uniform [0]\n"
    "                  padding_bytes   a \"padding\" member of this many bytes per reading\n"
    "                  (delays and jitters: 0 to 3600000)\n"
    "  GET /model      the true vorn time: {\"mono\", \"vorn\", \"rate\", ...}: at monotonic\n"
    "                  instant x (seconds) vorn time is vorn + (x - mono) * rate (epoch\n"
    "                  seconds) until the next change; also rate_error_ppm, offset_sec, the\n"
    "                  delays, mono_now and vorn_now, and segments: every piece so far\n"
    "  GET /stats      requests seen, authorized, faults queued, offset\n";

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "vorn-standin: " << why << "\n"
              << "usage: vorn-standin [--port N] [--control-port N] [--cert FILE --key FILE]\n"
              << "                    [--api-key KEY] [--offset SEC] [--rate-error PPM]\n"
              << "                    [--port-file FILE]\n";
    std::exit(2);
}

unsigned short port_value(const std::string& text) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) usage("bad port: " + text);
    return static_cast<unsigned short>(value);
}

double double_value(const std::string& name, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value)) usage("bad " + name + ": " + text);
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::cout << kHelp << std::flush;
            std::exit(std::cout ? 0 : 1);
        }
        if (i + 1 >= argc) usage("missing value for " + name);
        std::string value = argv[++i];
        if (name == "--port")
            options.port = port_value(value);
        else if (name == "--control-port")
            options.control_port = port_value(value);
        else if (name == "--cert")
            options.cert_file = value;
        else if (name == "--key")
            options.key_file = value;
        else if (name == "--api-key")
            options.api_key = value;
        else if (name == "--offset")
            options.offset_sec = double_value(name, value);
        else if (name == "--rate-error")
            options.rate_error_ppm = double_value(name, value);
        else if (name == "--port-file")
            options.port_file = value;
        else
            usage("unknown option " + name);
    }
    if (options.rate_error_ppm <= -1e6) usage("--rate-error must be above -1000000");
    if (options.cert_file.empty() != options.key_file.empty()) {
        usage("--cert and --key go together");
    }
    return options;
}

tcp::acceptor open_acceptor(net::io_context& io, unsigned short port) {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    return acceptor;
}

// Writes the port file whole, so that a reader never sees half of it.
void write_port_file(const std::string& path, unsigned short port, unsigned short control) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << " " << control << "\n";
        if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename " + temporary + " to " + path);
    }
}

// Accepts connections for ever, each served on a thread of its own.
template <class Handler>
void accept_loop(tcp::acceptor& acceptor, Handler handler) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(acceptor.get_executor());
        acceptor.accept(socket, ec);
        if (ec) continue;
        // Each answer is one write, sent at once rather than held back for more to come.
        socket.set_option(tcp::no_delay(true), ec);
        std::thread(handler, std::move(socket)).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A client that hangs up mid-answer must end that connection only.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parse_options(argc, argv);
    g_api_key = options.api_key;
    // Precise path delays: wake-ups within microseconds rather than the default 50 us slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    g_state.offset_sec = options.offset_sec;
    g_state.rate_error_ppm = options.rate_error_ppm;
    {
        Stamp start = stamp_now();
        g_state.segments.push_back(
            {start.mono_ns, start.utc_micros * 1000 + std::llround(options.offset_sec * 1e9),
             rate_of(options.rate_error_ppm)});
    }
    bool tls = !options.cert_file.empty();
    try {
        net::io_context io;
        ssl::context context(ssl::context::tls_server);
        if (tls) {
            context.use_certificate_chain_file(options.cert_file);
            context.use_private_key_file(options.key_file, ssl::context::pem);
        }
        tcp::acceptor service = open_acceptor(io, options.port);
        tcp::acceptor control = open_acceptor(io, options.control_port);
        unsigned short port = service.local_endpoint().port();
        unsigned short control_port = control.local_endpoint().port();
        if (!options.port_file.empty()) write_port_file(options.port_file, port, control_port);
        log_line(std::string("time service on ") + (tls ? "https" : "http") +
                 "://127.0.0.1:" + std::to_string(port) +
                 "/time, control on http://127.0.0.1:" + std::to_string(control_port));

        std::thread control_thread([&] { accept_loop(control, handle_control); });
        if (tls) {
            accept_loop(service, [&context](tcp::socket socket) {
                handle_tls_time(std::move(socket), context);
            });
        } else {
            accept_loop(service, handle_plain_time);
        }
        control_thread.join();
    } catch (const std::exception& e) {
        std::cerr << "vorn-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
