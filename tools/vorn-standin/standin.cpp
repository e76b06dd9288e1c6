// vorn-standin: a stand-in for the vorn time service, for tests. It answers GET /time with a
// reading (vorn time = UTC + offset, drifting by a rate error), checks x-api-key, and plays
// scripted faults that a control server on its own port queues up.
//
//   vorn-standin [--port N] [--control-port N] [--cert FILE --key FILE] [--api-key KEY]
//                [--offset SEC] [--rate-error PPM] [--port-file FILE]
//
// Both servers bind 127.0.0.1 only; port 0 picks a free one, and --port-file receives
// "PORT CONTROL_PORT\n" once both listen. The stand-in never prints the key.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
#include <string>
#include <thread>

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

struct StandinState {
    std::mutex mutex;
    double offset_sec = 0.0;
    double rate_error_ppm = 0.0;
    std::deque<Fault> faults;
    long long requests = 0;
    long long authorized = 0;
    bool last_key_ok = false;
    long long readings_served = 0;
    size_t padding_bytes = 0;  // a "padding" member of so many bytes in every reading
};

StandinState g_state;
std::optional<std::string> g_api_key;
const auto g_start_steady = std::chrono::steady_clock::now();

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

Json make_reading() {
    auto now = std::chrono::system_clock::now();
    long long utc_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    double running =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start_steady).count();
    long long index;
    double offset;
    double ppm;
    size_t padding;
    {
        std::lock_guard guard(g_state.mutex);
        index = ++g_state.readings_served;
        offset = g_state.offset_sec;
        ppm = g_state.rate_error_ppm;
        padding = g_state.padding_bytes;
    }
    double vorn_shift = offset + running * ppm * 1e-6;
    long long vorn_micros = utc_micros + std::llround(vorn_shift * 1e6);
    Json reading = Json::object();
    reading["vorn_time"] = z_form(vorn_micros);
    reading["utc_time"] = z_form(utc_micros);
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

std::string fault_body(const Fault& fault, unsigned status) {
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
    return make_reading().dump();
}

std::string raw_head(unsigned status, size_t content_length) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Scripted\r\nServer: vorn-standin/1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
}

// Plays a fault on the connection. Returns false when the connection must be closed at once,
// with no further (TLS) goodbye.
template <class Stream>
bool play_fault(Stream& stream, const Fault& fault) {
    if (fault.delay_sec > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(fault.delay_sec));
    }
    if (fault.hang) {
        hold_until_client_goes(stream);
        return false;
    }
    if (fault.drop) return false;
    unsigned status = fault.status.value_or(200);
    std::string body = fault_body(fault, status);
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

// Answers one request of the time service; false when the connection must be cut.
template <class Stream>
bool serve_time_request(Stream& stream, const Request& request) {
    bool authorized = key_ok(request);
    {
        std::lock_guard guard(g_state.mutex);
        ++g_state.requests;
        if (authorized) ++g_state.authorized;
        g_state.last_key_ok = authorized;
    }
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    if (path != "/time") {
        http::write(stream,
                    json_response(request, http::status::not_found, {{"error", "not_found"}}));
        return true;
    }
    if (request.method() != http::verb::get) {
        Response response = json_response(request, http::status::method_not_allowed,
                                          {{"error", "method_not_allowed"}});
        response.set(http::field::allow, "GET");
        http::write(stream, response);
        return true;
    }
    if (!authorized) {
        log_line("GET /time -> 401 (missing or wrong key)");
        http::write(stream, json_response(request, http::status::unauthorized,
                                          {{"error", "unauthorized"}}));
        return true;
    }
    if (std::optional<Fault> fault = take_fault()) {
        log_line("GET /time -> scripted fault");
        return play_fault(stream, *fault);
    }
    log_line("GET /time -> 200");
    http::write(stream, json_response(request, http::status::ok, make_reading()));
    return true;
}

template <class Stream>
bool serve_time_connection(Stream& stream) {
    beast::flat_buffer buffer;
    std::optional<Request> request = read_request(stream, buffer);
    if (!request) return false;
    try {
        return serve_time_request(stream, *request);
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
        std::lock_guard guard(g_state.mutex);
        try {
            if (fields.contains("offset_sec"))
                g_state.offset_sec = fields["offset_sec"].get<double>();
            if (fields.contains("rate_error_ppm")) {
                g_state.rate_error_ppm = fields["rate_error_ppm"].get<double>();
            }
            // A large reading, for memory tests: a "padding" member of this many bytes.
            if (fields.contains("padding_bytes")) {
                size_t bytes = fields["padding_bytes"].get<size_t>();
                if (bytes > 64 * 1024 * 1024) return bad("padding_bytes above 64 MiB");
                g_state.padding_bytes = bytes;
            }
        } catch (const std::exception& e) {
            return bad(std::string("bad config member: ") + e.what());
        }
        return json_response(request, http::status::ok, {{"ok", true}});
    }
    return json_response(request, http::status::not_found, {{"error", "not_found"}});
}

void handle_control(tcp::socket socket) {
    beast::flat_buffer buffer;
    std::optional<Request> request = read_request(socket, buffer);
    if (!request) return;
    beast::error_code ec;
    http::write(socket, control_answer(*request), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

// ---- Start-up --------------------------------------------------------------------------------

constexpr const char* kHelp =
    "usage: vorn-standin [--port N] [--control-port N] [--cert FILE --key FILE]\n"
    "                    [--api-key KEY] [--offset SEC] [--rate-error PPM]\n"
    "                    [--port-file FILE]\n"
    "\n"
    "A stand-in for the vorn time service, for tests and scripts/run. GET /time answers a\n"
    "reading (vorn time = UTC + offset, drifting by the rate error); scripted faults and\n"
    "settings come in through a control server on its own port.\n"
    "\n"
    "  --port N           port of the time service on 127.0.0.1 (0: a free one) [0]\n"
    "  --control-port N   port of the control server on 127.0.0.1 (0: a free one) [0]\n"
    "  --cert FILE        server certificate chain (PEM): serve /time over HTTPS\n"
    "  --key FILE         its private key (PEM); goes with --cert [plain HTTP without both]\n"
    "  --api-key KEY      the x-api-key to require [none: every request is authorized]\n"
    "  --offset SEC       vorn time minus UTC, seconds [0]\n"
    "  --rate-error PPM   drift of vorn time against UTC, parts per million [0]\n"
    "  --port-file FILE   write \"PORT CONTROL_PORT\\n\" there once both servers listen\n"
    "  --help             print this text and exit\n"
    "\n"
    "Control API (plain HTTP on the control port):\n"
    "  POST /faults    queue a fault for the next /time requests: {\"status\", \"body\",\n"
    "                  \"body_bytes\", \"garbage\", \"delay_sec\", \"drop\", \"reset_mid_body\",\n"
    "                  \"hang\", \"count\" (-1: for ever)}\n"
    "  DELETE /faults  clear the queue\n"
    "  POST /config    {\"offset_sec\", \"rate_error_ppm\", \"padding_bytes\"}\n"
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
        std::thread(handler, std::move(socket)).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A client that hangs up mid-answer must end that connection only.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parse_options(argc, argv);
    g_api_key = options.api_key;
    g_state.offset_sec = options.offset_sec;
    g_state.rate_error_ppm = options.rate_error_ppm;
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
