// etcd's v3 JSON gateway, the client's side: one POST per call on the transport, the endpoints
// tried in turn, with the user's token when FLEET_USER is set (renewed once when refused).
#include <mutex>
#include <string_view>

#include "vornd/fleet/detail.h"
#include "vornd/frame/outbound_http.h"

namespace vornd {
namespace {

// Keeps the etcd endpoints and one token for each, set by init_fleet_client at start-up. etcd_post
// holds client_mutex while it sends a call, starting at the endpoint that last answered and moving
// round the list until one gives a 200 answer holding a JSON object. When a user is configured,
// call_endpoint authenticates on first use of each endpoint, and on a refusal that
// etcd_auth_refused recognises it drops the token and tries once more. The watch gets an endpoint
// and token through etcd_stream_member and drops a refused one with etcd_forget_token; both reduce
// their index modulo the endpoint count.
std::vector<std::string> endpoints;

// Only the refresher posts to etcd, and the watch streams; the mutex keeps the endpoints and
// the tokens whole.
std::mutex client_mutex;
// The endpoint that answered last; etcd_post starts there, so with three endpoints and 2 preferred
// the order tried is 2, 0, 1.
size_t preferred_endpoint = 0;
// Indexed like endpoints, so init_fleet_client reassigns both together; "" makes the next call
// authenticate first.
std::vector<std::string> tokens;  // per endpoint; "" until authenticated there

// One POST to endpoint index on the transport in use.
EtcdReply post(size_t index, std::string_view path, const std::string& text,
               const std::string& token) {
    return etcd_transport().post(endpoints[index], path, text, token);
}

// True when endpoint is plain http to another host: the password, and the token it buys, would
// cross the network in the clear there.
bool shows_credentials_in_clear(const std::string& endpoint) {
    UrlParts url = url_parts(endpoint);
    // An endpoint that does not parse counts as exposed, so authenticate refuses it rather than
    // send the password.
    if (!url.parsed) return true;
    bool plain = url.scheme == "http";
    // Only a present host that is loopback makes plain http acceptable.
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
    EtcdReply exchange = post(index, "/v3/auth/authenticate", request, "");
    ::explicit_bzero(request.data(), request.size());
    if (!exchange.answered) {
        *error = exchange.error;
        return "";
    }
    if (exchange.status != 200) {
        *error = "authentication refused (HTTP " + std::to_string(exchange.status) + ")";
        // etcd's own message, cut to 200 bytes by etcd_error_message, follows the status.
        std::string message = etcd_error_message(exchange.body);
        if (!message.empty()) *error += ": " + message;
        return "";
    }
    std::string ignored;
    std::optional<Json> parsed = parse_json(exchange.body, &ignored);
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("token");
        // An empty token is refused because "" in tokens means not authenticated.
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
    // At most two rounds: the second runs only after round 0 saw its token refused and cleared it,
    // so it authenticates anew.
    for (int round = 0; round < 2; ++round) {
        if (with_user && tokens[index].empty()) {
            tokens[index] = authenticate(index, &answer.error);
            // authenticate has already written answer.error; answered stays false, so etcd_post
            // moves to the next endpoint.
            if (tokens[index].empty()) return answer;
        }
        EtcdReply exchange = post(index, path, text, with_user ? tokens[index] : "");
        if (!exchange.answered) {
            answer.error = exchange.error;
            return answer;
        }
        if (exchange.status != 200) {
            // Without a user, or on the second round, a refusal is reported like any other status.
            if (with_user && round == 0 && etcd_auth_refused(exchange.status, exchange.body)) {
                tokens[index].clear();
                continue;
            }
            answer.error = "HTTP " + std::to_string(exchange.status);
            std::string message = etcd_error_message(exchange.body);
            if (!message.empty()) answer.error += ": " + message;
            return answer;
        }
        // A parse failure leaves its text in answer.error.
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

std::string etcd_error_message(const std::string& body) {
    std::string ignored;
    std::optional<Json> parsed = parse_json(body, &ignored);
    std::string text;
    if (parsed && parsed->is_object()) {
        // "message" is looked at before "error": {"error":"x","message":"y"} gives "y".
        for (const char* name : {"message", "error"}) {
            auto it = parsed->find(name);
            if (it != parsed->end() && it->is_string()) {
                text = it->get<std::string>();
                break;
            }
        }
    }
    // Keeps error texts built from etcd bodies short.
    if (text.size() > 200) text.resize(200);
    return text;
}

// A 401 always counts as a refused token; other statuses count only when etcd's message mentions
// the token or an empty user name.
bool etcd_auth_refused(long status, const std::string& body) {
    if (status == 401) return true;
    std::string message = etcd_error_message(body);
    return message.find("auth token") != std::string::npos ||
           message.find("user name is empty") != std::string::npos;
}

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
        // The last piece has no comma after it; it is handled before leaving.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> init_fleet_client() {
    std::vector<std::string> problems;
    // Without fleet mode endpoints stay empty, and etcd_post answers "no etcd endpoint".
    if (!fleet_enabled()) return problems;
    std::lock_guard guard(client_mutex);
    endpoints = split_endpoints(*config.FLEET_ETCD);
    // Every endpoint starts without a token and authenticates at its first call.
    tokens.assign(endpoints.size(), "");
    preferred_endpoint = 0;
    if (endpoints.empty()) problems.push_back("VORN_FLEET_ETCD names no endpoint");
    for (const std::string& endpoint : endpoints) {
        // rfind at 0 tests the prefix; an endpoint with another scheme is reported but stays in
        // the list.
        if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0)
            problems.push_back("fleet endpoint " + endpoint + " is neither http:// nor https://");
        else if (config.FLEET_USER && shows_credentials_in_clear(endpoint))
            problems.push_back("fleet endpoint " + endpoint + ": " + kCredentialsInClear);
    }
    // An absent path leaves out empty; a file that cannot be read is reported and also leaves it
    // empty.
    auto read = [&](const std::optional<std::string>& path, const char* what, std::string& out) {
        if (!path) return;
        std::string error;
        if (auto text = read_whole_file(*path, kMaxFileBytes, &error))
            out = std::move(*text);
        else
            problems.push_back(std::string("cannot use the fleet's ") + what + ": " + error);
    };
    std::string ca, cert, key;
    read(config.FLEET_CA_FILE, "CA file", ca);
    read(config.FLEET_CERT_FILE, "certificate file", cert);
    read(config.FLEET_KEY_FILE, "key file", key);
    // Passed even when empty; set_fleet_tls also drops every kept handle.
    set_fleet_tls(std::move(ca), std::move(cert), std::move(key));
    if (config.FLEET_PASSWORD && !config.FLEET_USER)
        problems.push_back("VORN_FLEET_PASSWORD is set without VORN_FLEET_USER; not used");
    return problems;
}

EtcdAnswer etcd_post(std::string_view path, const Json& request) {
    std::lock_guard guard(client_mutex);
    EtcdAnswer answer;
    if (endpoints.empty()) {
        answer.error = "no etcd endpoint";
        return answer;
    }
    std::string text = json_text(request);
    std::string errors;
    // Each endpoint is tried once per call; failures join as "a: error; b: error".
    for (size_t tried = 0; tried < endpoints.size(); ++tried) {
        size_t index = (preferred_endpoint + tried) % endpoints.size();
        answer = call_endpoint(index, path, text);
        if (answer.answered) {
            // Later calls start at the endpoint that worked.
            preferred_endpoint = index;
            return answer;
        }
        if (!errors.empty()) errors += "; ";
        errors += endpoints[index] + ": " + answer.error;
    }
    answer.error = std::move(errors);
    return answer;
}

bool etcd_stream_member(size_t index, std::string* endpoint, std::string* token,
                        std::string* error) {
    std::lock_guard guard(client_mutex);
    if (endpoints.empty()) {
        *error = "no etcd endpoint";
        return false;
    }
    // With two endpoints, index 5 gives 1, so callers may pass an ever-growing count.
    index %= endpoints.size();
    *endpoint = endpoints[index];
    // Without a user the caller gets true with an empty token.
    token->clear();
    if (!config.FLEET_USER) return true;
    // Authentication runs under client_mutex, so it waits on, and holds up, any etcd_post in
    // progress.
    if (tokens[index].empty()) tokens[index] = authenticate(index, error);
    if (tokens[index].empty()) return false;
    *token = tokens[index];
    return true;
}

void etcd_forget_token(size_t index) {
    std::lock_guard guard(client_mutex);
    // tokens is empty before init or without endpoints; the check keeps the modulo from dividing
    // by zero.
    if (!tokens.empty()) tokens[index % tokens.size()].clear();
}

}  // namespace vornd
