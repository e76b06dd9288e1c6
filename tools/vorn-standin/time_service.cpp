// The time service: GET /time with x-api-key, answered with a reading or a scripted fault.
//
// Each request to the time port goes through a path with a delay each way: once the request
// is read, the stand-in waits delay_in_ms plus a uniform draw from [0, jitter_in_ms], stamps
// the reading, waits delay_out_ms plus a draw from [0, jitter_out_ms] from the stamp on, and
// then writes the answer, or plays the scripted fault (whose own delay_sec is spent before the
// stamp, so that a slow answer's reading is made late, as a slow service would make it).
// Both waits sleep until an instant on the monotonic clock, with the timer slack at its least.
#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <thread>

#include "standin.h"

namespace standin {
namespace {

// Waits until the client closes (or the connection fails), answering nothing.
template <class Stream>
void hold_until_client_goes(Stream& stream) {
    char sink[1024];
    beast::error_code ec;
    while (!ec) stream.read_some(net::buffer(sink), ec);
}

// Writes a fault's answer of body_bytes: the head, then the body a piece at a time. Making a
// 50 MB body before its first byte took 0.4 s on an idle machine, and on a busy one longer than
// the client waits; the client reading at most a limit stops it early. A reset_mid_body answer
// promises 1000 bytes more than it has and stops halfway.
template <class Stream>
bool write_sized_answer(Stream& stream, const Fault& fault, unsigned status) {
    constexpr size_t kPiece = 64 * 1024;
    size_t n = *fault.body_bytes;
    size_t sent = fault.reset_mid_body ? n / 2 : n;
    // The head goes out with the first piece: apart, it would wait for a delayed acknowledgement.
    std::string bytes = raw_head(status, fault.reset_mid_body ? n + 1000 : n);
    size_t offset = 0;
    do {
        size_t head = bytes.size();
        size_t count = std::min(kPiece, sent - offset);
        bytes.resize(head + count);
        fill_sized_body(fault, offset, std::span<char>(bytes).subspan(head));
        offset += count;
        if (!write_raw(stream, bytes)) return false;
        bytes.clear();
    } while (offset < sent);
    return !fault.reset_mid_body;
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
    if (fault.body_bytes) return write_sized_answer(stream, fault, status);
    std::string body = fault_body(fault, status, stamp);
    if (fault.reset_mid_body) {
        write_raw(stream, raw_head(status, body.size() + 1000) + body.substr(0, body.size() / 2));
        return false;
    }
    write_raw(stream, raw_head(status, body.size()) + body);
    return true;
}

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

}  // namespace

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

}  // namespace standin
