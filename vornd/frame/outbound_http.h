// The daemon's one outbound HTTP piece (outbound_http.cpp), the only daemon file that includes
// curl.h: the upstream client and the etcd client say what to ask and read the answer; how an
// exchange goes out is here. Every exchange speaks https or http only, follows no redirect, goes
// through no proxy (unless a CONNECT tunnel is asked for), is bounded in time and body size, and
// trusts a CA bundle held in memory when one is given, so that no exchange opens a file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

// Sets up libcurl once (thread-safe; every exchange calls it too) and ignores SIGPIPE, which
// curl no longer shields its TLS writes from under CURLOPT_NOSIGNAL: a server that hangs up
// mid-request must cost one failed exchange, not the process. Start-up calls it before any
// thread starts.
void init_outbound_http();

// A URL as curl reads it, with no scheme guessed.
struct UrlParts {
    bool parsed = false;
    bool out_of_memory = false;         // not even a URL handle could be had
    std::string problem;                // curl's words for why it does not parse
    std::optional<std::string> scheme;  // as curl gives it
    std::optional<std::string> host;    // an IPv6 address in brackets
    std::optional<std::string> port;    // the scheme's default when the URL names none
};
UrlParts url_parts(const std::string& url);

// Keeps one curl handle, and with it its kept-alive connections, from exchange to exchange.
// Made empty; the first exchange on it makes the handle. One exchange at a time.
class OutboundHandle {
  public:
    OutboundHandle();
    ~OutboundHandle();
    OutboundHandle(OutboundHandle&&) noexcept;
    OutboundHandle& operator=(OutboundHandle&&) noexcept;

  private:
    friend struct OutboundExchange;
    struct Curl;
    std::unique_ptr<Curl> curl_;
};

enum class ProxyUse {
    never,         // straight to the host, whatever the environment's proxy variables say
    https_tunnel,  // https may take the environment's proxy, through a CONNECT tunnel only, so
                   // that TLS stays end to end; plain http never goes through a proxy
};

struct OutboundRequest {
    bool post = false;  // POST body; otherwise a GET
    std::string url;
    // When set, the URL is parsed here first and handed to check before anything is sent: a
    // text refuses the exchange with it (a URL that does not parse is refused anyway, with
    // curl's words), and the exchange then goes to the URL exactly as checked. Unset: curl
    // reads the URL itself (guessing a missing scheme), unless ProxyUse::https_tunnel needs it
    // parsed here.
    std::function<std::string(const UrlParts&)> check_url;
    std::vector<std::string> headers;           // whole lines, "Name: value"
    std::string_view body;                      // what a POST sends
    std::optional<double> timeout_sec;          // the whole exchange; under 1 ms counts as 1 ms
    std::optional<double> connect_timeout_sec;  // the same, for connecting
    // Ends the exchange when less than a byte a second arrives for this long (at least 1 s).
    std::optional<double> quiet_sec;
    ProxyUse proxy = ProxyUse::never;
    // PEM texts, alive until the exchange returns. A CA bundle is then the only trust: the
    // system's store is not used. Empty: the system's store; no client certificate.
    std::string_view ca_pem, cert_pem, key_pem;
    // The body kept in the result: more than this many bytes ends the exchange (too large).
    size_t max_body_bytes = 0;
    bool refuse_declared_oversize = false;  // and so does a Content-Length above it, at once
    // When set, the body goes here piece by piece, with the answer's status, instead of into
    // the result; false ends the exchange (a failure).
    std::function<bool(std::string_view piece, long status)> on_body;
    // When set, looked at about once a second; true ends the exchange (a failure).
    std::function<bool()> stop;
    // The handle to send on; nullptr: a fresh one, gone with the exchange.
    OutboundHandle* handle = nullptr;
};

struct OutboundResult {
    enum class Failure {
        none,       // an HTTP answer arrived whole, whatever its status
        refused,    // check_url refused it: error is its text
        setup,      // "cannot create a curl handle"
        headers,    // "cannot build the request headers"
        too_large,  // the body passed max_body_bytes (error and detail as for transfer)
        transfer,   // error is curl's description of what failed, detail its error buffer
    } failure = Failure::none;
    long status = 0;     // also when the exchange failed after the status line (else 0)
    std::string body;    // the whole body on success; empty on a failure
    std::string error;   // why it failed
    std::string detail;  // curl's own message beside it, maybe empty
    // On the monotonic clock, when curl can tell: the request went out (after the connection
    // and TLS were set up), and the answer's first byte came back.
    std::optional<double> sent_mono;
    std::optional<double> first_byte_mono;
};

// One exchange, on the calling thread.
OutboundResult outbound_exchange(const OutboundRequest& request);

}  // namespace vornd
