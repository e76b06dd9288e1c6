// What the log tells of upstream attempts: a run of failures as its first one, a summary a
// minute at most, and the recovery.
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

LoggedFailureRun upstream_failures{"upstream", LogLevel::warning, {}, {}};

void replace_all(std::string& text, const std::string& secret, std::string_view with) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + with.size()))
        text.replace(at, secret.size(), with);
}

}  // namespace

std::string loggable_upstream_error(std::string text, const std::string& url,
                                    const std::optional<std::string>& key) {
    // The whole URL first, then what of it could hold a key: the part after the origin.
    replace_all(text, url, upstream_origin(url));
    size_t scheme_end = url.find("://");
    size_t path_start =
        url.find_first_of("/?#", scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (path_start != std::string::npos && url.size() - path_start > 3)
        replace_all(text, url.substr(path_start), "(path)");
    if (key) replace_all(text, *key, "(key)");
    return text;
}

void log_upstream_failure(std::string_view error) {
    log_failure(upstream_failures,
                loggable_upstream_error(std::string(error), config.API_URL, config.API_KEY));
}

void log_upstream_recovery() {
    log_recovery(upstream_failures);
}

}  // namespace vornd
