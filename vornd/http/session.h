// The listener's pieces, shared by its own files: the serving loop (serving_loop.cpp), accepting
// and the connection cap (listener.cpp), and one connection's session, which reads a request
// and routes it (session.cpp) and writes its answer (session_write.cpp). Only those files include
// it: it pulls in Beast.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vornd/http/http.h"
#include "vornd/http/pacing.h"
#include "vornd/http/request_check.h"
#include "vornd/http/shared_body.h"

namespace vornd {
namespace listening {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- The serving loop (serving_loop.cpp) ---------------------------------------------------

// The one io context of every session, the listener and the roof's jobs.
asio::io_context& io();
// Runs the loop on its io threads, each watched by a progress mark, until the loop stops.
void run_io_threads();

// ---- Accepting (listener.cpp) --------------------------------------------------------------

// What request checks need to know of the listener; set once when it opens.
extern ListenerIdentity listener_identity;
// Connections held now, and the cap in force (set once before the io threads start).
extern std::atomic<int> open_connections;
extern int max_connections;
// Takes up accepting again if it paused at the cap; a session that ends calls it.
void resume_accepting();

// ---- One connection (session.cpp, session_write.cpp) ---------------------------------------

// Limits that keep hostile clients from holding memory or threads: a request must arrive whole
// within kRequestTimeout of the previous answer (slowloris; an idle keep-alive connection is so
// closed after it too), an answer must be out within kWriteTimeout of its start, and no request
// line with headers may exceed kHeaderLimit, nor a body kBodyLimit.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 16 * 1024;
// Bytes read at a time while the request line is still incomplete.
constexpr size_t kLineReadChunk = 4096;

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

    // Counted in open_connections while it lives; the last to end below the cap resumes
    // accepting.
    explicit Session(tcp::socket socket);
    ~Session();

    // ---- Reading and routing (session.cpp)
    // Starts on the next request: a fresh parser, and kRequestTimeout for all of it.
    void read_request();
    // Reads until the request line's shape is known; a malformed one is answered at once.
    void read_request_line();
    // Reads the headers, then checks them before any body is read.
    void read_header();
    void on_header(beast::error_code ec);
    // Answers what can be answered (431, 413, 400), or closes a connection that went away.
    void on_read_error(beast::error_code ec);
    // Routes the whole request, counts its answer and sends it.
    void on_request();
    // Sends an error answer and ends the connection after it.
    void answer_error(int status, std::string_view text);
    void close();

    // ---- Writing the answer (session_write.cpp)
    // Makes the response of answer and writes it, or first waits for the answer's before_send.
    void send(HttpAnswer answer, bool keep_alive, unsigned version, bool head = false);
    // The resume of wait number, and what ends the wait: the resume or the deadline.
    Resume resume_of(uint64_t number);
    void on_resumed(uint64_t number);
    void on_wait_deadline(uint64_t number);
    // Writes the response in one write, or paced when it is large, within kWriteTimeout.
    void write_response();
    bool past_answer_deadline() const;
    // The paced write: what the reader's budget allows now, or a probe after a wait.
    void write_paced();
    void write_at_most(size_t bytes);
    void probe_later();
    // After the answer: the next request on a kept-alive connection, else the close.
    void on_written(beast::error_code ec);
};

}  // namespace listening
}  // namespace vornd
