// etcd's v3 JSON gateway over libcurl: one POST per call, the endpoints tried in turn, bounded in
// time and body size, with the user's token when FLEET_USER is set. Each endpoint keeps one curl
// handle, and with it its connection, from exchange to exchange.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "vornd/fleet/detail.h"

namespace vornd {
namespace {

struct CurlEasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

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
std::vector<std::unique_ptr<CURL, CurlEasyFree>> handles;
EtcdExchange scripted_exchange;

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    size_t bytes = size * count;
    if (bytes > kMaxEtcdBodyBytes - body->size()) return 0;  // a write error ends it
    body->append(data, bytes);
    return bytes;
}

void set_blob(CURL* h, CURLoption option, const std::string& pem) {
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, option, &blob);
}

struct Exchange {
    bool answered = false;
    long status = 0;
    std::string body;
    std::string error;
};

// The options every exchange with etcd shares: the URL, the POST of text with headers, no
// proxy, the fleet's TLS files, and a bound on connecting. The caller adds its own bounds and
// where the answer goes.
void set_exchange_options(CURL* h, const std::string& url, const std::string& text,
                          curl_slist* headers, char* error_buffer) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // etcd is the site's own: never through a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vornd");
    if (!fleet_tls.ca.empty()) {
        set_blob(h, CURLOPT_CAINFO_BLOB, fleet_tls.ca);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!fleet_tls.cert.empty()) set_blob(h, CURLOPT_SSLCERT_BLOB, fleet_tls.cert);
    if (!fleet_tls.key.empty()) set_blob(h, CURLOPT_SSLKEY_BLOB, fleet_tls.key);
}

// The request's headers: JSON, and the user's token when there is one; null when out of memory.
std::unique_ptr<curl_slist, CurlListFree> exchange_headers(const std::string& token) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string authorization = "Authorization: " + token;
    if (list && !token.empty()) {
        curl_slist* more = curl_slist_append(list, authorization.c_str());
        if (!more) curl_slist_free_all(list);
        list = more;
    }
    return std::unique_ptr<curl_slist, CurlListFree>(list);
}

// One POST of text to endpoint index's URL + path, on that endpoint's own handle.
Exchange post(size_t index, std::string_view path, const std::string& text,
              const std::string& token) {
    Exchange out;
    const std::string& endpoint = endpoints[index];
    if (!handles[index]) handles[index].reset(curl_easy_init());
    if (!handles[index]) {
        out.error = "cannot create a curl handle";
        return out;
    }
    // A reset forgets the last exchange's options, not the connection it left open.
    curl_easy_reset(handles[index].get());
    std::unique_ptr<curl_slist, CurlListFree> headers = exchange_headers(token);
    if (!headers) {
        out.error = "cannot build the request headers";
        return out;
    }
    std::string url = endpoint + std::string(path);
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = handles[index].get();
    set_exchange_options(h, url, text, headers.get(), error_buffer);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kEtcdRequestTimeoutSec * 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);

    CURLcode code = curl_easy_perform(h);
    // Nothing of this exchange may outlive it in the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (code == CURLE_OK) {
        out.answered = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
        return out;
    }
    out.body.clear();
    out.error = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') out.error += std::string(": ") + error_buffer;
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
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK)
        return true;
    char* scheme = nullptr;
    char* host = nullptr;
    bool plain = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                 std::string_view(scheme) == "http";
    bool local = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
                 is_loopback_url_host(host);
    curl_free(scheme);
    curl_free(host);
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
    CURL* handle = nullptr;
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
size_t stream_collect(char* data, size_t size, size_t count, void* user) {
    auto* read = static_cast<StreamRead*>(user);
    size_t bytes = size * count;
    if (read->status == 0) curl_easy_getinfo(read->handle, CURLINFO_RESPONSE_CODE, &read->status);
    if (read->status != 200) {
        size_t room =
            kMaxStreamErrorBytes - std::min(kMaxStreamErrorBytes, read->error_body.size());
        read->error_body.append(data, std::min(bytes, room));
        return bytes;
    }
    std::string_view chunk(data, bytes);
    while (!chunk.empty()) {
        size_t end = chunk.find('\n');
        std::string_view part = chunk.substr(0, end);
        if (part.size() > kMaxEtcdBodyBytes - read->line.size()) {
            read->error =
                "a stream message longer than " + std::to_string(kMaxEtcdBodyBytes) + " bytes";
            return 0;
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
            return 0;
        }
        if (!(*read->sink)(*message)) {
            read->stopped = true;
            return 0;
        }
    }
    return bytes;
}

int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::function<bool()>*>(user);
    return (*stop)() ? 1 : 0;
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
    static std::unique_ptr<CURL, CurlEasyFree> handle;
    if (!handle) handle.reset(curl_easy_init());
    std::unique_ptr<curl_slist, CurlListFree> headers = exchange_headers(token);
    if (!handle || !headers) {
        out.error = "cannot set up a curl handle";
        return out;
    }
    CURL* h = handle.get();
    curl_easy_reset(h);
    std::string url = endpoints[index] + std::string(path);
    std::string text = json_text(request);
    char error_buffer[CURL_ERROR_SIZE] = {};
    set_exchange_options(h, url, text, headers.get(), error_buffer);
    // No bound on the whole answer, which lasts; one on silence, which a stalled stream shows.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(quiet_sec, 1.0)));
    StreamRead read;
    read.handle = h;
    read.sink = &sink;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &read);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stream_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    CURLcode code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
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
    } else if (code != CURLE_OK) {
        out.error = curl_easy_strerror(code);
        if (error_buffer[0] != '\0') out.error += std::string(": ") + error_buffer;
    } else {
        out.error = "etcd ended the stream";
    }
    out.error = endpoints[index] + ": " + out.error;
    std::lock_guard guard(stream_mutex);
    stream_endpoint = index + 1;  // the next stream tries the next endpoint
    return out;
}

}  // namespace vornd
