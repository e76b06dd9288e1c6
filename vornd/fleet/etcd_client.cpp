// etcd's v3 JSON gateway over libcurl: one POST per call, the endpoints tried in turn, bounded in
// time and body size, with the user's token when FLEET_USER is set. Each endpoint keeps one curl
// handle, and with it its connection, from exchange to exchange.
#include <curl/curl.h>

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
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string authorization = "Authorization: " + token;
    if (list && !token.empty()) list = curl_slist_append(list, authorization.c_str());
    std::unique_ptr<curl_slist, CurlListFree> headers(list);
    if (!headers) {
        out.error = "cannot build the request headers";
        return out;
    }
    std::string url = endpoint + std::string(path);
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = handles[index].get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // etcd is the site's own: never through a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kEtcdRequestTimeoutSec * 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vornd");
    if (!fleet_tls.ca.empty()) {
        set_blob(h, CURLOPT_CAINFO_BLOB, fleet_tls.ca);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!fleet_tls.cert.empty()) set_blob(h, CURLOPT_SSLCERT_BLOB, fleet_tls.cert);
    if (!fleet_tls.key.empty()) set_blob(h, CURLOPT_SSLKEY_BLOB, fleet_tls.key);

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

}  // namespace vornd
