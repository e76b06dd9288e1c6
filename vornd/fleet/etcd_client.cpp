// etcd's v3 JSON gateway over the ground's outbound HTTP piece: one POST per call, the endpoints
// tried in turn, bounded in time and body size, with the user's token when FLEET_USER is set.
// Each endpoint keeps one handle, and with it its connection, from exchange to exchange.
#include <algorithm>
#include <mutex>
#include <string_view>

#include "vornd/fleet/detail.h"
#include "vornd/frame/outbound_http.h"

namespace vornd {
namespace {

// The fleet's TLS files, read once at start-up so that no exchange opens a file.
struct FleetTls {
    std::string ca, cert, key;
};
FleetTls fleet_tls;
std::vector<std::string> endpoints;

// Only the refresher talks to etcd; the mutex keeps the endpoint and the tokens whole anyway.
std::mutex client_mutex;
size_t preferred_endpoint = 0;
std::vector<std::string> tokens;  // per endpoint; "" until authenticated there
// Per endpoint, made at the first exchange; its kept-alive connection is reused by the next.
std::vector<OutboundHandle> handles;
EtcdExchange scripted_exchange;

struct Exchange {
    bool answered = false;
    long status = 0;
    std::string body;
    std::string error;
};

// What every exchange with etcd shares: a POST of text with JSON's headers and the user's token
// when there is one, never through a proxy (etcd is the site's own), the fleet's TLS files, and
// a bound on connecting. The caller adds its own bounds and where the answer goes.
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

// One POST of text to endpoint index's URL + path, on that endpoint's own handle.
Exchange post(size_t index, std::string_view path, const std::string& text,
              const std::string& token) {
    Exchange out;
    OutboundRequest request = etcd_request(endpoints[index] + std::string(path), text, token);
    request.timeout_sec = kEtcdRequestTimeoutSec;
    request.max_body_bytes = kMaxEtcdBodyBytes;
    request.handle = &handles[index];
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

// The message of a gateway error answer ({"error": ..., "message": ..., "code": N}), bounded.
std::string error_message(const std::string& body) {
    std::string ignored;
    std::optional<Json> parsed = parse_json(body, &ignored);
    std::string text;
    if (parsed && parsed->is_object()) {
        for (const char* name : {"message", "error"}) {
            auto it = parsed->find(name);
            if (it != parsed->end() && it->is_string()) {
                text = it->get<std::string>();
                break;
            }
        }
    }
    if (text.size() > 200) text.resize(200);
    return text;
}

bool is_auth_error(const Exchange& exchange) {
    if (exchange.status == 401) return true;
    std::string message = error_message(exchange.body);
    return message.find("auth token") != std::string::npos ||
           message.find("user name is empty") != std::string::npos;
}

// True when endpoint is plain http to another host: the password, and the token it buys, would
// cross the network in the clear there.
bool shows_credentials_in_clear(const std::string& endpoint) {
    UrlParts url = url_parts(endpoint);
    if (!url.parsed) return true;
    bool plain = url.scheme == "http";
    bool local = url.host && is_loopback_url_host(*url.host);
    return plain && !local;
}

const char* const kCredentialsInClear =
    "the etcd user's password goes over https only, or plain http to this machine";

// A token from /v3/auth/authenticate on one endpoint; "" with *error on failure. The password
// never appears in an error text: only etcd's own message does.
std::string authenticate(size_t index, std::string* error) {
    const std::string& endpoint = endpoints[index];
    if (shows_credentials_in_clear(endpoint)) {
        *error = kCredentialsInClear;
        return "";
    }
    std::string request = json_text(
        Json{{"name", *config.FLEET_USER}, {"password", config.FLEET_PASSWORD.value_or("")}});
    Exchange exchange = post(index, "/v3/auth/authenticate", request, "");
    ::explicit_bzero(request.data(), request.size());
    if (!exchange.answered) {
        *error = exchange.error;
        return "";
    }
    if (exchange.status != 200) {
        *error = "authentication refused (HTTP " + std::to_string(exchange.status) + ")";
        std::string message = error_message(exchange.body);
        if (!message.empty()) *error += ": " + message;
        return "";
    }
    std::string ignored;
    std::optional<Json> parsed = parse_json(exchange.body, &ignored);
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("token");
        if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    }
    *error = "authentication answer holds no token";
    return "";
}

// One call on one endpoint, with a token when a user is set (renewed once if etcd refuses it).
EtcdAnswer call_endpoint(size_t index, std::string_view path, const std::string& text) {
    EtcdAnswer answer;
    bool with_user = config.FLEET_USER.has_value();
    for (int round = 0; round < 2; ++round) {
        if (with_user && tokens[index].empty()) {
            tokens[index] = authenticate(index, &answer.error);
            if (tokens[index].empty()) return answer;
        }
        Exchange exchange = post(index, path, text, with_user ? tokens[index] : "");
        if (!exchange.answered) {
            answer.error = exchange.error;
            return answer;
        }
        if (exchange.status != 200) {
            if (with_user && round == 0 && is_auth_error(exchange)) {
                tokens[index].clear();
                continue;
            }
            answer.error = "HTTP " + std::to_string(exchange.status);
            std::string message = error_message(exchange.body);
            if (!message.empty()) answer.error += ": " + message;
            return answer;
        }
        std::optional<Json> parsed = parse_json(exchange.body, &answer.error);
        if (!parsed) return answer;
        if (!parsed->is_object()) {
            answer.error = "answer is not a JSON object";
            return answer;
        }
        answer.body = std::move(*parsed);
        answer.answered = true;
        return answer;
    }
    answer.error = "authentication refused";
    return answer;
}

}  // namespace

std::vector<std::string> split_endpoints(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t' || part.back() == '/'))
            part.remove_suffix(1);
        if (!part.empty()) out.emplace_back(part);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> init_fleet_client() {
    std::vector<std::string> problems;
    if (!fleet_enabled()) return problems;
    std::lock_guard guard(client_mutex);
    endpoints = split_endpoints(*config.FLEET_ETCD);
    tokens.assign(endpoints.size(), "");
    handles.clear();
    handles.resize(endpoints.size());
    if (endpoints.empty()) problems.push_back("VORN_FLEET_ETCD names no endpoint");
    for (const std::string& endpoint : endpoints) {
        if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0)
            problems.push_back("fleet endpoint " + endpoint + " is neither http:// nor https://");
        else if (config.FLEET_USER && shows_credentials_in_clear(endpoint))
            problems.push_back("fleet endpoint " + endpoint + ": " + kCredentialsInClear);
    }
    auto read = [&](const std::optional<std::string>& path, const char* what, std::string& out) {
        if (!path) return;
        std::string error;
        if (auto text = read_whole_file(*path, kMaxFileBytes, &error))
            out = std::move(*text);
        else
            problems.push_back(std::string("cannot use the fleet's ") + what + ": " + error);
    };
    read(config.FLEET_CA_FILE, "CA file", fleet_tls.ca);
    read(config.FLEET_CERT_FILE, "certificate file", fleet_tls.cert);
    read(config.FLEET_KEY_FILE, "key file", fleet_tls.key);
    if (config.FLEET_PASSWORD && !config.FLEET_USER)
        problems.push_back("VORN_FLEET_PASSWORD is set without VORN_FLEET_USER; not used");
    return problems;
}

void set_etcd_exchange(EtcdExchange exchange) {
    std::lock_guard guard(client_mutex);
    scripted_exchange = std::move(exchange);
}

EtcdAnswer etcd_post(std::string_view path, const Json& request) {
    std::lock_guard guard(client_mutex);
    if (scripted_exchange) return scripted_exchange(path, request);
    EtcdAnswer answer;
    if (endpoints.empty()) {
        answer.error = "no etcd endpoint";
        return answer;
    }
    std::string text = json_text(request);
    std::string errors;
    for (size_t tried = 0; tried < endpoints.size(); ++tried) {
        size_t index = (preferred_endpoint + tried) % endpoints.size();
        answer = call_endpoint(index, path, text);
        if (answer.answered) {
            preferred_endpoint = index;
            return answer;
        }
        if (!errors.empty()) errors += "; ";
        errors += endpoints[index] + ": " + answer.error;
    }
    answer.error = std::move(errors);
    return answer;
}

namespace {

std::mutex stream_mutex;
EtcdStreamExchange scripted_stream;
size_t stream_endpoint = 0;  // only the watch streams; it moves on when a stream fails

// What the write callback of a stream keeps between the pieces of the answer.
struct StreamRead {
    const EtcdMessageSink* sink = nullptr;
    long status = 0;
    std::string line;        // the message so far, bounded
    std::string error_body;  // a non-200 answer's body, bounded
    std::string error;       // why this side ended the stream
    bool stopped = false;    // the sink had enough
};

constexpr size_t kMaxStreamErrorBytes = 4096;

bool only_blanks(const std::string& text) {
    return text.find_first_not_of(" \t\r") == std::string::npos;
}

// Cuts the answer into its newline-ended messages and hands each to the sink; a message that
// is too long or no JSON object ends the stream, as any hostile answer ends an exchange.
bool stream_collect(StreamRead* read, std::string_view chunk, long status) {
    read->status = status;
    if (read->status != 200) {
        size_t room =
            kMaxStreamErrorBytes - std::min(kMaxStreamErrorBytes, read->error_body.size());
        read->error_body.append(chunk.substr(0, room));
        return true;
    }
    while (!chunk.empty()) {
        size_t end = chunk.find('\n');
        std::string_view part = chunk.substr(0, end);
        if (part.size() > kMaxEtcdBodyBytes - read->line.size()) {
            read->error =
                "a stream message longer than " + std::to_string(kMaxEtcdBodyBytes) + " bytes";
            return false;
        }
        read->line.append(part);
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
        if (only_blanks(read->line)) {
            read->line.clear();
            continue;
        }
        std::optional<Json> message = parse_json(read->line, &read->error);
        read->line.clear();
        if (!message || !message->is_object()) {
            if (message) read->error = "a stream message that is not a JSON object";
            read->error = "etcd stream: " + read->error;
            return false;
        }
        if (!(*read->sink)(*message)) {
            read->stopped = true;
            return false;
        }
    }
    return true;
}

}  // namespace

void set_etcd_stream_exchange(EtcdStreamExchange exchange) {
    std::lock_guard guard(stream_mutex);
    scripted_stream = std::move(exchange);
}

EtcdStreamEnd etcd_stream(std::string_view path, const Json& request, double quiet_sec,
                          const std::function<bool()>& stop, const EtcdMessageSink& sink) {
    EtcdStreamExchange scripted;
    {
        std::lock_guard guard(stream_mutex);
        scripted = scripted_stream;
    }
    if (scripted) return scripted(path, request, stop, sink);
    EtcdStreamEnd out;
    size_t index = 0;
    std::string token;
    {
        std::lock_guard guard(client_mutex);
        if (endpoints.empty()) {
            out.error = "no etcd endpoint";
            return out;
        }
        index = stream_endpoint % endpoints.size();
        if (config.FLEET_USER) {
            if (tokens[index].empty()) tokens[index] = authenticate(index, &out.error);
            if (tokens[index].empty()) {
                stream_endpoint = index + 1;
                out.error = endpoints[index] + ": " + out.error;
                return out;
            }
            token = tokens[index];
        }
    }
    // The stream's own handle: a stream holds its connection for as long as it lasts, so the
    // exchanges of the refresher go on on theirs meanwhile.
    static OutboundHandle handle;
    std::string text = json_text(request);
    OutboundRequest stream = etcd_request(endpoints[index] + std::string(path), text, token);
    // No bound on the whole answer, which lasts; one on silence, which a stalled stream shows.
    stream.quiet_sec = quiet_sec;
    StreamRead read;
    read.sink = &sink;
    stream.on_body = [&read](std::string_view piece, long status) {
        return stream_collect(&read, piece, status);
    };
    stream.stop = stop;
    stream.handle = &handle;
    OutboundResult result = outbound_exchange(stream);
    if (result.failure == OutboundResult::Failure::setup ||
        result.failure == OutboundResult::Failure::headers) {
        out.error = "cannot set up a curl handle";
        return out;
    }
    out.opened = read.status == 200;
    if (read.stopped) return out;
    if (read.status != 0 && read.status != 200) {
        Exchange refused{true, read.status, read.error_body, ""};
        out.error = "HTTP " + std::to_string(read.status);
        std::string message = error_message(read.error_body);
        if (!message.empty()) out.error += ": " + message;
        if (config.FLEET_USER && is_auth_error(refused)) {
            std::lock_guard guard(client_mutex);
            tokens[index].clear();
        }
    } else if (!read.error.empty()) {
        out.error = read.error;
    } else if (result.failure != OutboundResult::Failure::none) {
        out.error = failure_text(result);
    } else {
        out.error = "etcd ended the stream";
    }
    out.error = endpoints[index] + ": " + out.error;
    std::lock_guard guard(stream_mutex);
    stream_endpoint = index + 1;  // the next stream tries the next endpoint
    return out;
}

}  // namespace vornd
