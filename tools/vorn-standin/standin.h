// vorn-standin: a stand-in for the vorn time service, for tests (main.cpp says what it does as a
// whole). Its pieces: the options (options.cpp), the true vorn time and the readings stamped
// from it (readings.cpp), the scripted faults (faults.cpp), the time service (time_service.cpp),
// the control server (control.cpp) and the start-up (main.cpp). This header is what they share:
// the state and its lock, and the HTTP plumbing of both servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace standin {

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

extern StandinState g_state;
extern std::optional<std::string> g_api_key;

// One line on stderr, "vorn-standin: text" (main.cpp).
void log_line(const std::string& text);

// ---- Options (options.cpp) -------------------------------------------------------------------

// The command line's options; --help prints the help and exits 0, a usage error exits 2.
Options parse_options(int argc, char** argv);

// ---- The true vorn time and its readings (readings.cpp) --------------------------------------

long long steady_ns();
// The true vorn time on segment at monotonic instant mono_ns.
long long vorn_at(const Segment& segment, long long mono_ns);
// The rate of a rate error in ppm: vorn seconds per monotonic second.
double rate_of(double ppm);
// Starts a new piece at mono_ns, step_ns away from where the old one is then, at a new rate.
// The caller holds g_state.mutex.
void rebase_locked(long long mono_ns, long long step_ns, double rate);

// The instant a reading is stamped: the monotonic clock and the wall clock, read together.
struct Stamp {
    long long mono_ns;
    long long utc_micros;
};
Stamp stamp_now();
// A reading as the time service answers it, stamped at stamp.
Json make_reading(const Stamp& stamp);

// ---- Scripted faults (faults.cpp) ------------------------------------------------------------

// A fault from the members of a POST /faults; nullopt with *error for one that can't be played.
std::optional<Fault> fault_from_json(const Json& fields, std::string* error);
// Takes the fault for the next authorized /time request, if one is queued.
std::optional<Fault> take_fault();
// The body a fault without body_bytes answers with, and the head of a fault's answer, written
// by hand so that it may lie about the body's length.
std::string fault_body(const Fault& fault, unsigned status, const Stamp& stamp);
std::string raw_head(unsigned status, size_t content_length);
// The bytes [offset, offset + piece.size()) of a fault's body of body_bytes: a JSON string of
// that many bytes, or raw bytes when garbage (or too short for a string). Made piece by piece
// as it is written, so that its first bytes leave at once however large it is.
void fill_sized_body(const Fault& fault, size_t offset, std::span<char> piece);

// ---- The two servers (time_service.cpp, control.cpp) -----------------------------------------

// Serves one connection of the time service, over plain HTTP or over TLS.
void handle_plain_time(tcp::socket socket);
void handle_tls_time(tcp::socket socket, ssl::context& context);
// Serves one connection of the control server.
void handle_control(tcp::socket socket);

// ---- HTTP plumbing -------------------------------------------------------------------------

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline Response json_response(const Request& request, http::status status, const Json& body) {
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

// False when the client went away.
template <class Stream>
bool write_raw(Stream& stream, const std::string& bytes) {
    beast::error_code ec;
    net::write(stream, net::buffer(bytes), ec);
    return !ec;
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

}  // namespace standin
