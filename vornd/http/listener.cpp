// The HTTP listener: it opens the listening socket, accepts connections up to the cap that the
// descriptor limit leaves, and hands each to a session (session.cpp); serve_http runs it all on
// the serving loop (serving_loop.cpp).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/strand.hpp>

#include "vornd/frame/frame.h"
#include "vornd/http/session.h"

namespace vornd {
namespace listening {

// The most connections held at once. Each holds a descriptor and a few KiB (its buffers, parser
// and answer; the reading's text in /now answers is shared); beyond the cap, new connections
// wait in the listen backlog until a session ends. 4096 keeps a flood of idle or slow clients
// within tens of MiB while leaving room for thousands of real ones. A lower descriptor limit
// lowers the cap (connection_cap), so that the files and exchanges always find descriptors.
constexpr int kMaxConnections = 4096;
// The cap in force, set once before the io threads start.
int max_connections = kMaxConnections;

ListenerIdentity listener_identity;
std::atomic<int> open_connections{0};

namespace {

// What the kernel holds for one connection. A reader that never reads would otherwise have the
// whole answer (up to the 1 MiB a reading may have, and more in the kernel's accounting) queued
// in its send buffer: at most kUnsentBytes wait unsent there. What the reader's own end holds
// of a large answer is bounded by pacing (pacing.h), not by its receive window. The receive
// buffer, set on the listener and so on every
// connection and on those still in the listen backlog, holds a whole request line with
// headers, and bounds what a client that sends without reading answers can queue.
constexpr int kUnsentBytes = 16 * 1024;
constexpr int kReceiveBufferBytes = 16 * 1024;

// Whether accepting is paused at the cap.
std::atomic<bool> accept_paused{false};

// A kernel without TCP_NOTSENT_LOWAT leaves the send buffer as it was; nothing else changes.
void limit_unsent_bytes(tcp::socket& socket) {
    int bytes = kUnsentBytes;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

struct Listener : std::enable_shared_from_this<Listener> {
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // the back-off after a failed accept

    explicit Listener(asio::io_context& context)
        : acceptor(asio::make_strand(context)), retry(acceptor.get_executor()) {}

    void accept() {
        acceptor.async_accept(asio::make_strand(io()),
                              [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                                  if (!ec) {
                                      beast::error_code ignored;
                                      s.set_option(tcp::no_delay(true), ignored);
                                      limit_unsent_bytes(s);
                                      std::make_shared<Session>(std::move(s))->read_request();
                                  } else if (ec == asio::error::operation_aborted) {
                                      return;
                                  } else {
                                      // Out of descriptors and the like: back off briefly
                                      // rather than spin, without holding up an io thread.
                                      self->retry.expires_after(std::chrono::milliseconds(5));
                                      self->retry.async_wait([self](beast::error_code e) {
                                          if (!e) self->accept();
                                      });
                                      return;
                                  }
                                  self->accept_unless_full();
                              });
    }

    // At the cap, accepting pauses; the session that ends first resumes it.
    void accept_unless_full() {
        if (open_connections.load() >= max_connections) {
            accept_paused.store(true);
            // A session that ended between the check and the pause would resume no one.
            if (open_connections.load() >= max_connections || !accept_paused.exchange(false))
                return;
        }
        accept();
    }
};

std::shared_ptr<Listener> the_listener;

}  // namespace

void resume_accepting() {
    if (!accept_paused.exchange(false)) return;
    if (auto listener = the_listener)
        asio::post(listener->acceptor.get_executor(), [listener] { listener->accept(); });
}

namespace {

// Request checks apply the DNS-rebinding rule only on a loopback listener; one on another
// address is allowed when asked for, and said so.
void note_listener_identity(const tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    listener_identity.loopback = address.is_loopback();
    listener_identity.wildcard = address.is_unspecified();
    listener_identity.host = config.BIND_HOST;
    listener_identity.port = endpoint.port();
    // Whoever started the daemon learns the address here, also the port the system chose for
    // port 0.
    std::string host = address.to_string();
    if (address.is_v6()) host = "[" + host + "]";
    log_event(LogLevel::info, "listening on " + host + ":" + std::to_string(endpoint.port()));
    if (!listener_identity.loopback)
        log_event(LogLevel::warning,
                  host + " is not a loopback address: other hosts can reach the daemon");
}

// Opens, binds and listens; on failure puts a description in *error.
bool open_listener(tcp::acceptor& acceptor, std::string* error) {
    std::string where = config.BIND_HOST + ":" + std::to_string(config.BIND_PORT);
    if (config.BIND_PORT < 0 || config.BIND_PORT > 65535) {
        *error = "cannot listen on " + where + ": port outside 0-65535";
        return false;
    }
    beast::error_code ec;
    tcp::endpoint endpoint;
    auto address = asio::ip::make_address(config.BIND_HOST, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(config.BIND_PORT));
    } else {
        // A host name, such as localhost: bind the first address it resolves to.
        tcp::resolver resolver(io());
        auto found = resolver.resolve(config.BIND_HOST, std::to_string(config.BIND_PORT),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) {
            *error = "cannot listen on " + where + ": " +
                     (ec ? ec.message() : std::string("no address"));
            return false;
        }
        endpoint = found.begin()->endpoint();
    }
    // SO_REUSEADDR lets a restart bind while old connections sit in TIME_WAIT; without
    // SO_REUSEPORT a second daemon on a taken port fails instead of sharing it.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
        // The address actually bound: with port 0 the system chose the port.
        tcp::endpoint bound = acceptor.local_endpoint(ec);
        note_listener_identity(ec ? endpoint : bound);
        return true;
    }
    *error = "cannot listen on " + where + ": " + ec.message();
    return false;
}

}  // namespace
}  // namespace listening

// Each function below names listening in its own body, never at namespace scope, where the
// directive would reach every file a unity build puts after this one.
void cap_connections(uint64_t descriptor_limit) {
    using namespace listening;
    max_connections = connection_cap(descriptor_limit, kMaxConnections);
    if (max_connections < kMaxConnections)
        log_event(LogLevel::info, "descriptor limit " + std::to_string(descriptor_limit) +
                                      ": at most " + std::to_string(max_connections) +
                                      " connections at once, " +
                                      std::to_string(kReservedDescriptors) +
                                      " descriptors kept for the files and exchanges");
}

int serve_http(const std::function<void()>& on_listening) {
    using namespace listening;
    auto listener = std::make_shared<Listener>(io());
    std::string error;
    if (!open_listener(listener->acceptor, &error)) {
        log_event(LogLevel::error, error + "; exiting with status 1");
        return 1;
    }
    the_listener = listener;
    listener->accept();
    if (on_listening) on_listening();
    run_io_threads();
    return 0;
}

}  // namespace vornd
