// One connection's session, its first half: reading a request (the request line on its own
// first, then the headers, checked before any body), routing it, and the error answers of a
// request that can't be read or taken in. Writing the answer is session_write.cpp's.
#include "vornd/http/session.h"

#include <exception>

#include "vornd/frame/frame.h"

namespace vornd {
namespace listening {

Session::Session(tcp::socket socket)
    : stream(std::move(socket)),
      wait_deadline(stream.get_executor()),
      probe_wait(stream.get_executor()) {
    ++open_connections;
}

Session::~Session() {
    if (--open_connections < max_connections) resume_accepting();
}

void Session::read_request() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kBodyLimit);
    stream.expires_after(kRequestTimeout);
    read_request_line();
}

// The request line is looked at on its own first: a line without a version is answered at
// once instead of waiting for the bytes the parser would want.
void Session::read_request_line() {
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
void Session::read_header() {
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
}

void Session::on_header(beast::error_code ec) {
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

void Session::on_read_error(beast::error_code ec) {
    if (ec == http::error::header_limit) return answer_error(431, "header too large");
    if (ec == http::error::body_limit) return answer_error(413, "body too large");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof)
        return close();
    answer_error(400, "bad request");
}

void Session::on_request() {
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
void Session::answer_error(int status, std::string_view text) {
    count_http_request("other", status);
    send(HttpAnswer{status, error_body(text), ""}, false, 11);
}

void Session::close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace listening
}  // namespace vornd
