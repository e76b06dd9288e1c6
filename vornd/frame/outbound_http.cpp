// The daemon's outbound HTTP over libcurl (outbound_http.h): the one curl_global_init, the
// options every exchange shares, the bounded body sink, the error buffer and curl's timings.
#include "vornd/frame/outbound_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include "vornd/frame/frame.h"

namespace vornd {

struct OutboundHandle::Curl {
    CURL* easy = nullptr;
    ~Curl() {
        if (easy) curl_easy_cleanup(easy);
    }
};
OutboundHandle::OutboundHandle() = default;
OutboundHandle::~OutboundHandle() = default;
OutboundHandle::OutboundHandle(OutboundHandle&&) noexcept = default;
OutboundHandle& OutboundHandle::operator=(OutboundHandle&&) noexcept = default;

// The way into a kept handle's curl handle, made at its first exchange; nullptr when out of
// memory.
struct OutboundExchange {
    static CURL* easy_of(OutboundHandle& handle) {
        if (!handle.curl_) handle.curl_ = std::make_unique<OutboundHandle::Curl>();
        if (!handle.curl_->easy) handle.curl_->easy = curl_easy_init();
        return handle.curl_->easy;
    }
};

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
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, decltype(&curl_free)> owned(raw, curl_free);
    return std::string(owned.get());
}

// Parses url into *parts; the parsed handle, or nullptr when it does not parse.
CurlUrl parse_url(const std::string& url, UrlParts* parts) {
    CurlUrl parsed(curl_url());
    if (!parsed) {
        parts->out_of_memory = true;
        parts->problem = "cannot allocate a URL handle";
        return nullptr;
    }
    CURLUcode set = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (set != CURLUE_OK) {
        parts->problem = curl_url_strerror(set);
        return nullptr;
    }
    parts->parsed = true;
    parts->scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    parts->host = url_part(parsed.get(), CURLUPART_HOST);
    parts->port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parsed;
}

bool is_https(const UrlParts& parts) {
    return parts.scheme && curl_strequal(parts.scheme->c_str(), "https");
}

// The header lines as curl takes them; nullptr without lines, and *ok false when out of memory.
CurlList header_list(const std::vector<std::string>& lines, bool* ok) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        curl_slist* more = curl_slist_append(list, line.c_str());
        if (!more) {
            curl_slist_free_all(list);
            *ok = false;
            return nullptr;
        }
        list = more;
    }
    *ok = true;
    return CurlList(list);
}

long timeout_millis(double timeout_sec) {
    double ms = timeout_sec * 1000.0;
    // curl reads 0 as "no limit": anything below a millisecond still fails by time-out.
    if (!(ms >= 1.0)) return 1;
    if (ms > 1e12) return static_cast<long>(1e12);
    return static_cast<long>(ms);
}

// Where the body goes while the exchange lasts.
struct BodySink {
    const OutboundRequest* request;
    CURL* handle;
    std::string* body;
    bool overflowed = false;
    long status = 0;  // for on_body, read at its first piece
};

size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t bytes = size * count;
    if (sink->request->on_body) {
        if (sink->status == 0)
            curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->status);
        return sink->request->on_body(std::string_view(data, bytes), sink->status) ? bytes : 0;
    }
    if (bytes > sink->request->max_body_bytes - sink->body->size()) {
        sink->overflowed = true;
        return 0;  // curl ends the transfer with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

int look_at_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::function<bool()>*>(user);
    return (*stop)() ? 1 : 0;
}

void set_blob(CURL* h, CURLoption option, std::string_view pem) {
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, option, &blob);
}

// The options every exchange shares, and the request's own.
void set_options(CURL* h, const OutboundRequest& request, CURLU* parsed, bool https,
                 curl_slist* headers, char* error_buffer, BodySink* sink) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    if (parsed)
        curl_easy_setopt(h, CURLOPT_CURLU, parsed);
    else
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (request.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vornd");
    if (request.timeout_sec)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_millis(*request.timeout_sec));
    if (request.connect_timeout_sec)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         timeout_millis(*request.connect_timeout_sec));
    if (request.quiet_sec) {
        // No bound on the whole answer, which may last; one on silence, which a stall shows.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max(*request.quiet_sec, 1.0)));
    }
    if (!request.on_body && request.refuse_declared_oversize) {
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.max_body_bytes));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    if (request.stop) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, look_at_stop);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.stop);
    }
    if (request.proxy == ProxyUse::https_tunnel && https) {
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    // A named bundle is the only trust: the default bundle file and folder are switched off.
    if (!request.ca_pem.empty()) {
        set_blob(h, CURLOPT_CAINFO_BLOB, request.ca_pem);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!request.cert_pem.empty()) set_blob(h, CURLOPT_SSLCERT_BLOB, request.cert_pem);
    if (!request.key_pem.empty()) set_blob(h, CURLOPT_SSLKEY_BLOB, request.key_pem);
}

// The exchange's instants from curl's own timings, which count microseconds from the start of
// the transfer: the request is about to go out at "pretransfer", the first byte is back at
// "starttransfer".
void read_timings(CURL* h, double started_mono, double ended_mono, OutboundResult* result) {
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
        result->sent_mono = started_mono + static_cast<double>(pretransfer_us) / 1e6;
        result->first_byte_mono =
            started_mono + static_cast<double>(starttransfer_us) / 1e6 + slack;
    }
}

}  // namespace

void init_outbound_http() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::signal(SIGPIPE, SIG_IGN);
    });
}

UrlParts url_parts(const std::string& url) {
    UrlParts parts;
    parse_url(url, &parts);
    return parts;
}

OutboundResult outbound_exchange(const OutboundRequest& request) {
    init_outbound_http();
    OutboundResult result;
    CurlUrl parsed;
    UrlParts parts;
    if (request.check_url || request.proxy == ProxyUse::https_tunnel) {
        parsed = parse_url(request.url, &parts);
        std::string refusal = request.check_url ? request.check_url(parts) : "";
        if (refusal.empty() && !parsed) refusal = parts.problem;
        if (!refusal.empty()) {
            result.failure = OutboundResult::Failure::refused;
            result.error = std::move(refusal);
            return result;
        }
    }

    std::unique_ptr<CURL, CurlEasyFree> fresh;
    if (!request.handle) fresh.reset(curl_easy_init());
    CURL* h = request.handle ? OutboundExchange::easy_of(*request.handle) : fresh.get();
    if (!h) {
        result.failure = OutboundResult::Failure::setup;
        result.error = "cannot create a curl handle";
        return result;
    }
    // A reset forgets the last exchange's options, not the connection it left open.
    if (request.handle) curl_easy_reset(h);
    bool headers_ok = false;
    CurlList headers = header_list(request.headers, &headers_ok);
    if (!headers_ok) {
        result.failure = OutboundResult::Failure::headers;
        result.error = "cannot build the request headers";
        return result;
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink{&request, h, &result.body};
    set_options(h, request, parsed.get(), is_https(parts), headers.get(), error_buffer, &sink);
    double started_mono = monotonic_now();
    CURLcode code = curl_easy_perform(h);
    double ended_mono = monotonic_now();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    read_timings(h, started_mono, ended_mono, &result);
    if (request.handle) {
        // Nothing of this exchange may outlive it in the kept handle.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        if (parsed) curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
    }
    if (code == CURLE_OK) return result;
    result.body.clear();
    bool too_large = sink.overflowed || code == CURLE_FILESIZE_EXCEEDED;
    result.failure =
        too_large ? OutboundResult::Failure::too_large : OutboundResult::Failure::transfer;
    result.error = curl_easy_strerror(code);
    result.detail = error_buffer;
    return result;
}

}  // namespace vornd
