// The wire below the etcd client: one POST to one endpoint over the ground's outbound HTTP
// piece, or a streaming one, with the fleet's TLS files. Each endpoint keeps one handle, and
// with it its connection, from exchange to exchange; the watch's stream keeps its own. Tests
// put a transport of their own in its place.
#include <map>
#include <mutex>

#include "vornd/fleet/detail.h"
#include "vornd/frame/outbound_http.h"

namespace vornd {
namespace {

// The fleet's TLS files, read once at start-up so that no exchange opens a file.
struct FleetTls {
    std::string ca, cert, key;
};

std::mutex transport_mutex;
FleetTls fleet_tls;
EtcdTransport scripted;
// Per endpoint, made at its first exchange; only etcd_post's caller (under the client's
// mutex) uses one, and a map's entries stay where they are as others are added.
std::map<std::string, OutboundHandle> handles;

// What every exchange with etcd shares: a POST of text with JSON's headers and the user's token
// when there is one, never through a proxy (etcd is the site's own), the fleet's TLS files, and
// a bound on connecting. The caller adds its own bounds and where the answer goes. The request
// views the TLS texts, which change only at start-up, before any exchange.
OutboundRequest etcd_request(const std::string& url, const std::string& text,
                             const std::string& token) {
    OutboundRequest request;
    request.post = true;
    request.url = url;
    request.body = text;
    request.headers = {"Content-Type: application/json"};
    if (!token.empty()) request.headers.push_back("Authorization: " + token);
    request.connect_timeout_sec = 1.0;
    request.proxy = ProxyUse::never;
    request.ca_pem = fleet_tls.ca;
    request.cert_pem = fleet_tls.cert;
    request.key_pem = fleet_tls.key;
    return request;
}

// curl's description of a failed exchange, with its own message when it has one.
std::string failure_text(const OutboundResult& result) {
    return result.detail.empty() ? result.error : result.error + ": " + result.detail;
}

EtcdReply network_post(const std::string& endpoint, std::string_view path, const std::string& text,
                       const std::string& token) {
    EtcdReply out;
    OutboundRequest request = etcd_request(endpoint + std::string(path), text, token);
    request.timeout_sec = kEtcdRequestTimeoutSec;
    request.max_body_bytes = kMaxEtcdBodyBytes;
    {
        std::lock_guard guard(transport_mutex);
        request.handle = &handles[endpoint];
    }
    OutboundResult result = outbound_exchange(request);
    if (result.failure == OutboundResult::Failure::none) {
        out.answered = true;
        out.status = result.status;
        out.body = std::move(result.body);
        return out;
    }
    out.error = failure_text(result);
    return out;
}

EtcdReply network_stream(const std::string& endpoint, std::string_view path,
                         const std::string& text, const std::string& token, double quiet_sec,
                         const std::function<bool()>& stop, const EtcdPieceSink& sink) {
    // The stream's own handle: a stream holds its connection for as long as it lasts, so the
    // exchanges of the refresher go on on theirs meanwhile.
    static OutboundHandle handle;
    OutboundRequest stream = etcd_request(endpoint + std::string(path), text, token);
    // No bound on the whole answer, which lasts; one on silence, which a stalled stream shows.
    stream.quiet_sec = quiet_sec;
    long status = 0;
    stream.on_body = [&](std::string_view piece, long piece_status) {
        status = piece_status;
        return sink(piece, piece_status);
    };
    stream.stop = stop;
    stream.handle = &handle;
    OutboundResult result = outbound_exchange(stream);
    EtcdReply out;
    out.status = status;
    if (result.failure == OutboundResult::Failure::setup ||
        result.failure == OutboundResult::Failure::headers) {
        out.setup_failed = true;
        out.error = "cannot set up a curl handle";
    } else if (result.failure == OutboundResult::Failure::none) {
        out.answered = true;
    } else {
        out.error = failure_text(result);
    }
    return out;
}

}  // namespace

void set_fleet_tls(std::string ca_pem, std::string cert_pem, std::string key_pem) {
    std::lock_guard guard(transport_mutex);  // before any thread starts: nothing views them
    fleet_tls = FleetTls{std::move(ca_pem), std::move(cert_pem), std::move(key_pem)};
    handles.clear();  // before any thread starts: no exchange holds one
}

void set_etcd_transport(EtcdTransport transport) {
    std::lock_guard guard(transport_mutex);
    scripted = std::move(transport);
}

EtcdTransport etcd_transport() {
    std::lock_guard guard(transport_mutex);
    if (scripted.post) return scripted;
    return EtcdTransport{network_post, network_stream};
}

}  // namespace vornd
