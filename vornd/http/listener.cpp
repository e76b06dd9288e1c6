// The HTTP listener: Boost.Beast sessions on a small fixed pool of io threads.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vornd/frame/frame.h"
#include "vornd/http/http.h"
#include "vornd/http/pacing.h"
#include "vornd/http/request_check.h"
#include "vornd/http/shared_body.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Limits that keep hostile clients from holding memory or threads: a request must arrive whole
// within kRequestTimeout of the previous answer (slowloris), an idle keep-alive connection is
// closed after kIdleTimeout, and no request line with headers may exceed kHeaderLimit.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 16 * 1024;
constexpr int kIoThreads = 2;
// The most connections held at once. Each holds a descriptor and a few KiB (its buffers, parser
// and answer; the reading's text in /now answers is shared); beyond the cap, new connections
// wait in the listen backlog until a session ends. 4096 keeps a flood of idle or slow clients
// within tens of MiB while leaving room for thousands of real ones. A lower descriptor limit
// lowers the cap (connection_cap), so that the files and exchanges always find descriptors.
constexpr int kMaxConnections = 4096;
// The cap in force, set once before the io threads start.
int max_connections = kMaxConnections;
// What the kernel holds for one connection. A reader that never reads would otherwise have the
// whole answer (up to the 1 MiB a reading may have, and more in the kernel's accounting) queued
// in its send buffer: at most kUnsentBytes wait unsent there. What the reader's own end holds
// of a large answer is bounded by pacing (pacing.h), not by its receive window. The receive
// buffer, set on the listener and so on every
// connection and on those still in the listen backlog, holds a whole request line with
// headers, and bounds what a client that sends without reading answers can queue.
constexpr int kUnsentBytes = 16 * 1024;
constexpr int kReceiveBufferBytes = 16 * 1024;
// Bytes read at a time while the request line is still incomplete.
constexpr size_t kLineReadChunk = 4096;

// What request checks need to know of the listener; set once when it opens.
ListenerIdentity listener_identity;

// Connections held now, and whether accepting is paused at the cap.
std::atomic<int> open_connections{0};
std::atomic<bool> accept_paused{false};
void resume_accepting();

asio::io_context& io() {
    static asio::io_context context(kIoThreads);
    return context;
}

std::unique_ptr<asio::signal_set> exit_signals;

// A job the roof runs on the serving loop every interval (its notices to the service manager).
struct RepeatingJob {
    asio::steady_timer timer;
    std::chrono::microseconds interval;
    std::function<void()> job;
};
std::vector<std::unique_ptr<RepeatingJob>> repeating_jobs;

void run_later(RepeatingJob* job) {
    job->timer.expires_after(job->interval);
    job->timer.async_wait([job](beast::error_code ec) {
        if (ec) return;
        job->job();
        run_later(job);
    });
}

// One mark per io thread: the instant its current slice of the loop began. A thread stuck in a
// handler never starts the next slice.
constexpr auto kIoSlice = std::chrono::milliseconds(250);
ProgressMark io_progress[kIoThreads] = {{"an io thread", 10.0}, {"an io thread", 10.0}};

void run_io_thread(ProgressMark* mark) {
    do {
        mark->busy_since.store(monotonic_now());
        io().run_for(kIoSlice);
    } while (!io().stopped());
}

struct Session : std::enable_shared_from_this<Session> {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<SharedTextBody> response;
    std::string route_target;  // the checked request's origin-form target
    // The answer's wait (for before_send): its deadline, the number of the wait in progress
    // (0: none) and how to withdraw it. Touched only on the session's strand.
    asio::steady_timer wait_deadline;
    uint64_t waiting = 0;
    uint64_t waits = 0;
    std::function<void()> give_up;
    // A large answer goes out paced by what its reader takes (pacing.h): its serializer, how
    // the reader has done so far, and the wait before the next probe.
    std::optional<http::response_serializer<SharedTextBody>> serializer;
    Pacing pacing;
    asio::steady_timer probe_wait;
    // When the answer must be out (kWriteTimeout after it began). The stream's own timeout does
    // not hold a paced answer to it: a write started past its expiry that completes at once (a
    // probe byte into a send buffer with room) wins the race with the expired timer and is no
    // timeout, so a reader that never reads would be probed for as long as its buffer has room.
    std::chrono::steady_clock::time_point answer_deadline;

    explicit Session(tcp::socket socket)
        : stream(std::move(socket)),
          wait_deadline(stream.get_executor()),
          probe_wait(stream.get_executor()) {
        ++open_connections;
    }
    ~Session() {
        if (--open_connections < max_connections) resume_accepting();
    }

    void read_request() {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(kBodyLimit);
        stream.expires_after(kRequestTimeout);
        read_request_line();
    }

    // The request line is looked at on its own first: a line without a version is answered at
    // once instead of waiting for the bytes the parser would want.
    void read_request_line() {
        std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
        switch (request_line_shape(buffered)) {
            case RequestLineShape::malformed:
                return answer_error(400, "malformed request line");
            case RequestLineShape::well_formed:
                return read_header();
            case RequestLineShape::incomplete:
                break;
        }
        if (buffer.size() >= kHeaderLimit) return answer_error(431, "header too large");
        stream.async_read_some(buffer.prepare(kLineReadChunk),
                               [self = shared_from_this()](beast::error_code ec, size_t n) {
                                   self->buffer.commit(n);
                                   if (ec) return self->on_read_error(ec);
                                   self->read_request_line();
                               });
    }

    // The header is checked before any body is read: a refused request never waits for one.
    void read_header() {
        http::async_read_header(
            stream, buffer, *parser,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        auto& request = parser->get();
        RequestFacts facts;
        facts.version = request.version();
        facts.target = std::string_view(request.target());
        auto hosts = request.equal_range(http::field::host);
        for (auto it = hosts.first; it != hosts.second; ++it) {
            if (facts.host_count++ == 0) facts.host = std::string_view(it->value());
        }
        RequestVerdict verdict = check_request(facts, listener_identity);
        if (verdict.status != 0) return answer_error(verdict.status, verdict.reason);
        route_target = std::move(verdict.route_target);
        if (parser->is_done()) return on_request();
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->on_read_error(ec);
                             self->on_request();
                         });
    }

    void on_read_error(beast::error_code ec) {
        if (ec == http::error::header_limit) return answer_error(431, "header too large");
        if (ec == http::error::body_limit) return answer_error(413, "body too large");
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::eof)
            return close();
        answer_error(400, "bad request");
    }

    void on_request() {
        auto& request = parser->get();
        HttpAnswer answer;
        try {
            answer = route_request(std::string_view(request.method_string()), route_target);
        } catch (const std::exception&) {
            answer = HttpAnswer{500, error_body("internal error"), ""};
        }
        // Counted by path (paths that no route knows as "other") once the answer is decided,
        // so that a client that has the answer finds it counted.
        count_http_request(std::string_view(route_target).substr(0, route_target.find('?')),
                           answer.status);
        send(std::move(answer), request.keep_alive(), request.version(),
             request.method() == http::verb::head);
    }

    // Every error answer ends the connection. A request refused before routing counts under
    // the path "other": its target may be anything, or not there at all.
    void answer_error(int status, std::string_view text) {
        count_http_request("other", status);
        send(HttpAnswer{status, error_body(text), ""}, false, 11);
    }

    void send(HttpAnswer answer, bool keep_alive, unsigned version, bool head = false) {
        response = {};
        response.version(version);
        response.result(static_cast<http::status>(answer.status));
        response.set(http::field::content_type, answer.content_type);
        if (!answer.allow.empty()) response.set(http::field::allow, answer.allow);
        response.keep_alive(keep_alive);
        response.body().own = std::move(answer.body);
        response.body().shared = std::move(answer.shared);
        response.body().shared_at = answer.shared_at;
        response.prepare_payload();
        // An answer to HEAD keeps its Content-Length but carries no body: a body sent anyway
        // would be read as the start of the next answer on a keep-alive connection.
        if (head) response.body().clear();
        if (answer.before_send) {
            // The session does nothing until resumed or until the deadline, whichever comes
            // first; the resume keeps it alive meanwhile. The deadline is an Asio timer on the
            // real steady clock, not on the clock seam: it bounds how long a socket is held,
            // and the daemon's model never depends on it (tests of the listener run real time).
            uint64_t number = ++waits;
            waiting = number;
            give_up = std::move(answer.give_up);
            wait_deadline.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(answer.wait_sec)));
            wait_deadline.async_wait([self = shared_from_this(), number](beast::error_code ec) {
                if (!ec) self->on_wait_deadline(number);
            });
            answer.before_send(resume_of(number));
            return;
        }
        write_response();
    }

    // The resume of wait number: callable on any thread, it hands over to the session's strand,
    // where only the first call for the wait in progress counts.
    Resume resume_of(uint64_t number) {
        return [self = shared_from_this(), number] {
            asio::post(self->stream.get_executor(), [self, number] { self->on_resumed(number); });
        };
    }

    void on_resumed(uint64_t number) {
        if (waiting != number) return;  // the deadline has sent the answer already
        waiting = 0;
        give_up = nullptr;
        wait_deadline.cancel();
        write_response();
    }

    void on_wait_deadline(uint64_t number) {
        if (waiting == 0 || number != waiting) return;
        waiting = 0;
        // The wait is over, withdrawn or not: a resume that still comes finds no wait.
        std::function<void()> withdraw = std::move(give_up);
        give_up = nullptr;
        if (withdraw) withdraw();
        write_response();
    }

    // The whole answer must be out within kWriteTimeout, paced or not: a paced write that
    // starts past it fails at once.
    void write_response() {
        stream.expires_after(kWriteTimeout);
        if (SharedTextBody::size(response.body()) < kPacedAnswerBytes) {
            http::async_write(stream, response,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  self->on_written(ec);
                              });
            return;
        }
        serializer.emplace(response);
        pacing = {};
        answer_deadline = std::chrono::steady_clock::now() + kWriteTimeout;
        write_paced();
    }

    bool past_answer_deadline() const {
        return std::chrono::steady_clock::now() >= answer_deadline;
    }

    void write_paced() {
        if (past_answer_deadline()) return on_written(beast::error::timeout);
        size_t allowed = paced_bytes(&pacing, peer_window(stream.socket().native_handle()));
        if (allowed == 0) return probe_later();
        write_at_most(allowed);
    }

    void write_at_most(size_t bytes) {
        serializer->limit(bytes);
        http::async_write_some(stream, *serializer,
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                   if (ec || self->serializer->is_done())
                                       return self->on_written(ec);
                                   self->write_paced();
                               });
    }

    // A reader that holds its budget gets one byte after a wait, so that its acknowledgement
    // tells whether it has read meanwhile.
    void probe_later() {
        probe_wait.expires_at(std::min(std::chrono::steady_clock::now() + next_probe_delay(&pacing),
                                       answer_deadline));
        probe_wait.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            if (self->past_answer_deadline()) return self->on_written(beast::error::timeout);
            self->write_at_most(paced_bytes(
                &self->pacing, peer_window(self->stream.socket().native_handle()), true));
        });
    }

    void on_written(beast::error_code ec) {
        // The answer's share of the reading goes as soon as it is sent.
        serializer.reset();
        response.body().clear();
        if (ec || !response.keep_alive()) return close();
        read_request();
    }

    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    }
};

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

void resume_accepting() {
    if (!accept_paused.exchange(false)) return;
    if (auto listener = the_listener)
        asio::post(listener->acceptor.get_executor(), [listener] { listener->accept(); });
}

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

void cap_connections(uint64_t descriptor_limit) {
    max_connections = connection_cap(descriptor_limit, kMaxConnections);
    if (max_connections < kMaxConnections)
        log_event(LogLevel::info, "descriptor limit " + std::to_string(descriptor_limit) +
                                      ": at most " + std::to_string(max_connections) +
                                      " connections at once, " +
                                      std::to_string(kReservedDescriptors) +
                                      " descriptors kept for the files and exchanges");
}

void on_exit_signal(std::function<void(int signal_number)> handler) {
    exit_signals = std::make_unique<asio::signal_set>(io(), SIGTERM, SIGINT);
    exit_signals->async_wait([handler = std::move(handler)](beast::error_code ec, int number) {
        if (!ec) handler(number);
    });
}

void run_on_serving_loop_every(std::chrono::microseconds interval, std::function<void()> job) {
    auto* added = repeating_jobs
                      .emplace_back(std::make_unique<RepeatingJob>(
                          RepeatingJob{asio::steady_timer(io()), interval, std::move(job)}))
                      .get();
    run_later(added);
}

int serve_http(const std::function<void()>& on_listening) {
    auto listener = std::make_shared<Listener>(io());
    std::string error;
    if (!open_listener(listener->acceptor, &error)) {
        log_event(LogLevel::error, error + "; exiting with status 1");
        return 1;
    }
    the_listener = listener;
    listener->accept();
    if (on_listening) on_listening();

    for (ProgressMark& mark : io_progress) {
        mark.busy_since.store(monotonic_now());
        watch_progress(&mark);
    }
    std::vector<std::thread> helpers;
    for (int i = 1; i < kIoThreads; ++i) helpers.emplace_back(run_io_thread, &io_progress[i]);
    run_io_thread(&io_progress[0]);
    for (auto& helper : helpers) helper.join();
    return 0;
}

std::string error_body(std::string_view text) {
    JsonObjectText body(text.size() + 16);
    body.add_text("error", text);
    return body.finish();
}

}  // namespace vornd
