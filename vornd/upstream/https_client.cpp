// The upstream HTTPS client: one GET per attempt on a fresh handle of the ground's outbound
// HTTP piece, bounded in time and body size.
#include <mutex>
#include <optional>
#include <string>

#include "vornd/frame/outbound_http.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

const std::string kBodyTooLarge =
    "upstream body larger than " + std::to_string(kMaxUpstreamBodyBytes) + " bytes";

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Whether url, as parsed, may be asked: https anywhere, plain http only on this machine; the
// refusal's text, or "". The request goes to the URL as checked, parsed once.
std::string url_problem(const UrlParts& url) {
    if (url.out_of_memory) return url.problem;
    if (!url.parsed) return "bad upstream URL: " + url.problem;
    std::string scheme = lower_ascii(url.scheme.value_or(""));
    std::string host = url.host.value_or("");
    if (scheme != "https" && scheme != "http")
        return "unsupported upstream URL scheme \"" + scheme + "\" (https or http only)";
    if (scheme == "http" && !is_loopback_url_host(host))
        return "plain http is refused for non-loopback host \"" + host + "\"; use https";
    return "";
}

}  // namespace

std::string upstream_url_problem(const std::string& url) {
    return url_problem(url_parts(url));
}

std::string upstream_capture_risk(const std::string& url) {
    UrlParts parsed = url_parts(url);
    if (!parsed.parsed) return "";
    std::string scheme = lower_ascii(parsed.scheme.value_or(""));
    std::string host = parsed.host.value_or("");
    std::string port = parsed.port.value_or("");
    std::optional<int64_t> number = parse_int_setting(port);
    if (scheme != "http" || !is_loopback_url_host(host) || !number || *number < 1024) return "";
    return "the upstream is plain http on this machine's port " + port +
           ", which any local user may bind: whoever holds it while the service there is down "
           "sees the key and can answer with a reading of their own; use https, or a port "
           "below 1024";
}

std::string upstream_origin(const std::string& url) {
    UrlParts parsed = url_parts(url);
    if (!parsed.parsed) return "(a URL that does not parse)";
    // Scheme, host and port only: a key could hide in the user part, the path or the query.
    std::string scheme = lower_ascii(parsed.scheme.value_or("?"));
    std::string host = parsed.host.value_or("?");
    std::string port = parsed.port.value_or("?");
    return scheme + "://" + host + ":" + port;
}

namespace {

// A key with a line break or NUL would end the header early and smuggle in another.
bool key_fits_header(const std::string& key) {
    return key.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Keeps the key out of every text that leaves this file, whatever curl put in its messages.
std::string without_key(std::string text, const std::string& key) {
    return without_secrets(std::move(text), Secrets{"", key, std::nullopt});
}

TrustAnchors configured_trust;

}  // namespace

TrustAnchors read_trust_anchors(const std::optional<std::string>& ca_file) {
    TrustAnchors trust;
    // An empty setting, like an unset one, leaves the system's trust store in force.
    if (!ca_file || ca_file->empty()) return trust;
    trust.named = true;
    std::string error;
    if (auto text = read_whole_file(*ca_file, kMaxFileBytes, &error)) {
        trust.pem = std::move(*text);
        if (trust.pem.empty()) trust.error = "CA file " + *ca_file + " is empty";
    } else {
        trust.error = "cannot use the CA file: " + error;
    }
    return trust;
}

const TrustAnchors& configured_trust_anchors() {
    return configured_trust;
}

void init_upstream_client() {
    static std::once_flag once;
    std::call_once(once, [] {
        configured_trust = read_trust_anchors(config.CA_FILE);
        init_outbound_http();
    });
}

UpstreamAnswer upstream_get(const std::string& url, const std::string& api_key, double timeout_sec,
                            const TrustAnchors& trust) {
    UpstreamAnswer answer;
    if (trust.named && !trust.error.empty()) {
        answer.error = trust.error;
        return answer;
    }
    OutboundRequest request;
    request.url = url;
    request.check_url = [&](const UrlParts& parsed) -> std::string {
        if (std::string problem = url_problem(parsed); !problem.empty())
            return without_key(std::move(problem), api_key);
        if (!key_fits_header(api_key)) return "API key holds a line break or NUL; not sent";
        return "";
    };
    request.headers = {"x-api-key: " + api_key};
    request.timeout_sec = timeout_sec;
    // Plain http goes to this machine only and never through a proxy, which would see the key
    // in the clear (and could forge the reading); https may use the usual proxy variables, but
    // only through a CONNECT tunnel, so the key stays inside TLS.
    request.proxy = ProxyUse::https_tunnel;
    if (trust.named) request.ca_pem = trust.pem;
    request.max_body_bytes = kMaxUpstreamBodyBytes;
    request.refuse_declared_oversize = true;
    OutboundResult result = outbound_exchange(request);
    answer.sent_mono = result.sent_mono;
    answer.first_byte_mono = result.first_byte_mono;

    using Failure = OutboundResult::Failure;
    if (result.failure == Failure::none) {
        answer.answered = true;
        answer.status = result.status;
        answer.body = std::move(result.body);
        return answer;
    }
    if (result.failure == Failure::too_large) {
        // An oversized body of an answer that failed anyway still reports that answer's status.
        if (result.status != 0 && result.status != 200) {
            answer.answered = true;
            answer.status = result.status;
        } else {
            answer.error = kBodyTooLarge;
        }
        return answer;
    }
    if (result.failure != Failure::transfer) {
        answer.error = std::move(result.error);
        return answer;
    }
    std::string description = std::move(result.error);
    if (!result.detail.empty() && description != result.detail) {
        description += ": ";
        description += result.detail;
    }
    answer.error = without_key(std::move(description), api_key);
    return answer;
}

}  // namespace vornd
