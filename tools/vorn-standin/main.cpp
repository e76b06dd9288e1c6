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
// The true vorn time and the path each request takes are described in readings.cpp and
// time_service.cpp; the pieces are listed in standin.h. This file starts both servers.
#include <sys/prctl.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "standin.h"

namespace standin {

StandinState g_state;
std::optional<std::string> g_api_key;

void log_line(const std::string& text) {
    static std::mutex log_mutex;
    std::lock_guard guard(log_mutex);
    std::cerr << "vorn-standin: " << text << "\n";
}

namespace {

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
}  // namespace standin

int main(int argc, char** argv) {
    using namespace standin;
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
