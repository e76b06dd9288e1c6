// One connection's session, its second half: writing the answer. An answer may first wait (the
// /now answer for its cache save) until resumed or until its deadline; a large one goes out
// paced by what its reader takes (pacing.h); all of it must be out within kWriteTimeout.
#include "vornd/http/session.h"

#include <algorithm>

namespace vornd {
namespace listening {

void Session::send(HttpAnswer answer, bool keep_alive, unsigned version, bool head) {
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
Resume Session::resume_of(uint64_t number) {
    return [self = shared_from_this(), number] {
        asio::post(self->stream.get_executor(), [self, number] { self->on_resumed(number); });
    };
}

void Session::on_resumed(uint64_t number) {
    if (waiting != number) return;  // the deadline has sent the answer already
    waiting = 0;
    give_up = nullptr;
    wait_deadline.cancel();
    write_response();
}

void Session::on_wait_deadline(uint64_t number) {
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
void Session::write_response() {
    stream.expires_after(kWriteTimeout);
    if (SharedTextBody::size(response.body()) < kPacedAnswerBytes) {
        http::async_write(
            stream, response,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_written(ec); });
        return;
    }
    serializer.emplace(response);
    pacing = {};
    answer_deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    write_paced();
}

bool Session::past_answer_deadline() const {
    return std::chrono::steady_clock::now() >= answer_deadline;
}

void Session::write_paced() {
    if (past_answer_deadline()) return on_written(beast::error::timeout);
    size_t allowed = paced_bytes(&pacing, peer_window(stream.socket().native_handle()));
    if (allowed == 0) return probe_later();
    write_at_most(allowed);
}

void Session::write_at_most(size_t bytes) {
    serializer->limit(bytes);
    http::async_write_some(stream, *serializer,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec || self->serializer->is_done()) return self->on_written(ec);
                               self->write_paced();
                           });
}

// A reader that holds its budget gets one byte after a wait, so that its acknowledgement
// tells whether it has read meanwhile.
void Session::probe_later() {
    probe_wait.expires_at(
        std::min(std::chrono::steady_clock::now() + next_probe_delay(&pacing), answer_deadline));
    probe_wait.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        if (self->past_answer_deadline()) return self->on_written(beast::error::timeout);
        self->write_at_most(
            paced_bytes(&self->pacing, peer_window(self->stream.socket().native_handle()), true));
    });
}

void Session::on_written(beast::error_code ec) {
    // The answer's share of the reading goes as soon as it is sent.
    serializer.reset();
    response.body().clear();
    if (ec || !response.keep_alive()) return close();
    read_request();
}

}  // namespace listening
}  // namespace vornd
