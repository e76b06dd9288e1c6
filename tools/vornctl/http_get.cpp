// The one kind of request vornctl makes: a bounded plain-HTTP GET to the daemon.
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "vornctl.h"
#include "vornd/frame/frame.h"

namespace vornctl {
namespace {

// Holds the body as collect gathers it; too_large tells a refusal by size apart from other
// transfer failures, since both end curl with an error code.
struct Sink {
    std::string body;
    bool too_large = false;
};

// Called by curl for each chunk of the body; once the running total would pass kMaxAnswerBytes it
// stops the transfer without keeping the chunk, so the body never grows past the bound.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * count;
    if (sink->body.size() + bytes > kMaxAnswerBytes) {
        sink->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, bytes);
    return bytes;
}

std::string host_in_url(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Rounds up and keeps the value between 1 ms and one day, so 0.25 s gives 250, and a zero or
// negative timeout gives 1 rather than curl's 0, which means no limit at all.
long milliseconds(double seconds) {
    return static_cast<long>(std::clamp(std::ceil(seconds * 1000.0), 1.0, 86'400'000.0));
}

}  // namespace

std::string address_text(const Address& address) {
    return host_in_url(address.host) + ":" + std::to_string(address.port);
}

void init_http() {
    curl_global_init(CURL_GLOBAL_NOTHING);  // plain HTTP only: no TLS library to set up
}

HttpResult http_get(const Address& address, std::string_view path, double timeout_sec) {
    HttpResult result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        result.error = "cannot set up a request";
        return result;
    }
    CURL* h = handle.get();
    std::string url = "http://" + address_text(address) + std::string(path);
    char error_buffer[CURL_ERROR_SIZE] = {};
    Sink sink;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The daemon is on this host: a proxy from the environment must not stand in between.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds(timeout_sec));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeout_sec));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const std::string agent = std::string("vornctl/") + vornd::kDaemonVersion;
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());

    CURLcode code = curl_easy_perform(h);
    // Checked before code: a refusal in collect surfaces as CURLE_WRITE_ERROR and would otherwise
    // be reported with curl's generic text; CURLE_FILESIZE_EXCEEDED covers an announced size over
    // the bound.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = "the answer to " + std::string(path) + " is larger than " +
                       std::to_string(kMaxAnswerBytes / (1024 * 1024)) + " MiB";
        return result;
    }
    if (code != CURLE_OK) {
        result.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        return result;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Any status but 200 counts as a failure, redirects included since they are not followed, and
    // the body is then dropped.
    if (status != 200) {
        result.error = std::string(path) + " answered with status " + std::to_string(status);
        return result;
    }
    result.ok = true;
    result.body = std::move(sink.body);
    return result;
}

}  // namespace vornctl
