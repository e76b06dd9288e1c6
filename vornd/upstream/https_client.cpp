// The upstream HTTPS client: one fresh libcurl handle per GET, bounded in time and body size.
#include <curl/curl.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlEasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;

const std::string kBodyTooLarge =
    "upstream body larger than " + std::to_string(kMaxUpstreamBodyBytes) + " bytes";

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    CurlText owned(raw);
    return std::string(owned.get());
}

// Parses url and checks that it may be asked: https anywhere, plain http only on this machine.
// The parsed handle is what curl then uses, so the check and the request see the same URL.
CurlUrl checked_url(const std::string& url, std::string* error) {
    CurlUrl parsed(curl_url());
    if (!parsed) {
        *error = "cannot allocate a URL handle";
        return nullptr;
    }
    CURLUcode set = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (set != CURLUE_OK) {
        *error = std::string("bad upstream URL: ") + curl_url_strerror(set);
        return nullptr;
    }
    std::string scheme = lower_ascii(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
    if (scheme != "https" && scheme != "http") {
        *error = "unsupported upstream URL scheme \"" + scheme + "\" (https or http only)";
        return nullptr;
    }
    if (scheme == "http" && !is_loopback_url_host(host)) {
        *error = "plain http is refused for non-loopback host \"" + host + "\"; use https";
        return nullptr;
    }
    return parsed;
}

}  // namespace

std::string upstream_url_problem(const std::string& url) {
    std::string error;
    return checked_url(url, &error) ? std::string() : error;
}

std::string upstream_capture_risk(const std::string& url) {
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "";
    std::string scheme = lower_ascii(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
    std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    std::optional<int64_t> number = parse_int_setting(port);
    if (scheme != "http" || !is_loopback_url_host(host) || !number || *number < 1024) return "";
    return "the upstream is plain http on this machine's port " + port +
           ", which any local user may bind: whoever holds it while the service there is down "
           "sees the key and can answer with a reading of their own; use https, or a port "
           "below 1024";
}

std::string upstream_origin(const std::string& url) {
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "(a URL that does not parse)";
    // Scheme, host and port only: a key could hide in the user part, the path or the query.
    std::string scheme = lower_ascii(url_part(parsed.get(), CURLUPART_SCHEME).value_or("?"));
    std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("?");
    std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("?");
    return scheme + "://" + host + ":" + port;
}

namespace {

// Plain http goes to this machine only and never through a proxy, which would see the key in
// the clear (and could forge the reading); https may use the usual proxy variables, but only
// through a CONNECT tunnel, so the key stays inside TLS.
void set_proxy_policy(CURL* h, CURLU* url) {
    std::string scheme = lower_ascii(url_part(url, CURLUPART_SCHEME).value_or(""));
    if (scheme == "https") {
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
}

// A key with a line break or NUL would end the header early and smuggle in another.
bool key_fits_header(const std::string& key) {
    return key.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

struct BodySink {
    std::string* body;
    bool overflowed = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t bytes = size * count;
    if (bytes > kMaxUpstreamBodyBytes - sink->body->size()) {
        sink->overflowed = true;
        return 0;  // curl ends the transfer with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

long timeout_millis(double timeout_sec) {
    double ms = timeout_sec * 1000.0;
    // curl reads 0 as "no limit": anything below a millisecond still fails by time-out.
    if (!(ms >= 1.0)) return 1;
    if (ms > 1e12) return static_cast<long>(1e12);
    return static_cast<long>(ms);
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
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // With CURLOPT_NOSIGNAL curl no longer shields its TLS writes from SIGPIPE; a server that
        // hangs up mid-request must cost one failed attempt, not the process.
        std::signal(SIGPIPE, SIG_IGN);
    });
}

UpstreamAnswer upstream_get(const std::string& url, const std::string& api_key, double timeout_sec,
                            const TrustAnchors& trust) {
    UpstreamAnswer answer;
    if (trust.named && !trust.error.empty()) {
        answer.error = trust.error;
        return answer;
    }
    CurlUrl parsed = checked_url(url, &answer.error);
    if (!parsed) {
        answer.error = without_key(answer.error, api_key);
        return answer;
    }
    if (!key_fits_header(api_key)) {
        answer.error = "API key holds a line break or NUL; not sent";
        return answer;
    }

    std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
    if (!easy) {
        answer.error = "cannot create a curl handle";
        return answer;
    }
    std::string header_line = "x-api-key: " + api_key;
    std::unique_ptr<curl_slist, CurlListFree> headers(
        curl_slist_append(nullptr, header_line.c_str()));
    if (!headers) {
        answer.error = "cannot build the request headers";
        return answer;
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink{&answer.body};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_millis(timeout_sec));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxUpstreamBodyBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vornd");
    set_proxy_policy(h, parsed.get());
    // A named bundle is the only trust: the default bundle file and folder are switched off.
    curl_blob ca_blob{const_cast<char*>(trust.pem.data()), trust.pem.size(), CURL_BLOB_NOCOPY};
    if (trust.named) {
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    double started_mono = monotonic_now();
    CURLcode code = curl_easy_perform(h);
    double ended_mono = monotonic_now();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl's transfer timings count microseconds from the start of the transfer: the request
    // is about to go out at "pretransfer", the first byte is back at "starttransfer".
    curl_off_t pretransfer_us = 0, starttransfer_us = 0, total_us = 0;
    if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) == CURLE_OK &&
        curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer_us) == CURLE_OK &&
        curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total_us) == CURLE_OK && pretransfer_us > 0 &&
        starttransfer_us >= pretransfer_us) {
        // The thread can be held up between a clock reading and curl's own start or end, and
        // nothing says which: the time the call took beyond curl's total widens the exchange
        // on both sides, so that it holds the true one either way (and counts as a slower
        // round trip).
        double slack =
            std::max(0.0, (ended_mono - started_mono) - static_cast<double>(total_us) / 1e6);
        answer.sent_mono = started_mono + static_cast<double>(pretransfer_us) / 1e6;
        answer.first_byte_mono = started_mono + static_cast<double>(starttransfer_us) / 1e6 + slack;
    }
    bool too_large = sink.overflowed || code == CURLE_FILESIZE_EXCEEDED;

    if (code == CURLE_OK) {
        answer.answered = true;
        answer.status = status;
        return answer;
    }
    // An oversized body of an answer that failed anyway still reports that answer's status.
    if (too_large && status != 0 && status != 200) {
        answer.answered = true;
        answer.status = status;
        answer.body.clear();
        return answer;
    }
    answer.body.clear();
    if (too_large) {
        answer.error = kBodyTooLarge;
        return answer;
    }
    std::string description = curl_easy_strerror(code);
    if (error_buffer[0] != '\0' && description != error_buffer) {
        description += ": ";
        description += error_buffer;
    }
    answer.error = without_key(std::move(description), api_key);
    return answer;
}

}  // namespace vornd
