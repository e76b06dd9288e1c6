// Error texts without secrets: one function that every stored, shown and logged error text goes
// through.
#include <algorithm>
#include <vector>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

void replace_all(std::string& text, std::string_view part, std::string_view with) {
    if (part.empty()) return;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + with.size()))
        text.replace(at, part.size(), with);
}

// Every run of window characters of secret found in text, wherever it starts in secret, is
// covered; each stretch of covered characters becomes one marker.
void hide_secret(std::string& text, const std::string& secret, std::string_view marker) {
    if (secret.size() < kShortestSecretChars || text.empty()) return;
    size_t window = std::min(secret.size(), kSecretRunChars);
    std::string haystack = lower_ascii(text);
    std::string needle = lower_ascii(secret);
    std::vector<bool> covered(text.size(), false);
    bool any = false;
    for (size_t start = 0; start + window <= needle.size(); ++start) {
        std::string_view piece(needle.data() + start, window);
        for (size_t at = haystack.find(piece); at != std::string::npos;
             at = haystack.find(piece, at + 1)) {
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                      covered.begin() + static_cast<std::ptrdiff_t>(at + window), true);
            any = true;
        }
    }
    if (!any) return;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!covered[i])
            out += text[i];
        else if (i == 0 || !covered[i - 1])
            out += marker;
    }
    text = std::move(out);
}

// A character that can go on a path: a short path such as "/time" hides only where it stands
// alone, not inside "/timekeeping" or "/srv/time/".
bool continues_path(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%/").find(c) != std::string_view::npos;
}

void hide_short_path(std::string& text, const std::string& path, std::string_view marker) {
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
        size_t end = at + path.size();
        if ((at > 0 && continues_path(text[at - 1])) ||
            (end < text.size() && continues_path(text[end])))
            continue;
        text.replace(at, path.size(), marker);
    }
}

// The parts of a URL, read as text: it need not parse, and curl is not at hand down here.
struct UrlText {
    std::string origin;      // scheme://host[:port], without the user part
    std::string user;        // what stands before "@" in the authority
    std::string after_host;  // path, query and fragment
};

UrlText url_text(const std::string& url) {
    UrlText parts;
    size_t scheme_end = url.find("://");
    size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    size_t host_end = url.find_first_of("/?#", authority);
    if (host_end == std::string::npos) host_end = url.size();
    std::string_view host(url.data() + authority, host_end - authority);
    if (size_t at = host.rfind('@'); at != std::string_view::npos) {
        parts.user = std::string(host.substr(0, at));
        host.remove_prefix(at + 1);
    }
    if (scheme_end != std::string::npos)
        parts.origin = lower_ascii(std::string_view(url.data(), scheme_end)) + "://";
    parts.origin += host;
    parts.after_host = url.substr(host_end);
    return parts;
}

}  // namespace

std::string without_secrets(std::string text, const Secrets& secrets) {
    if (!secrets.url.empty()) {
        UrlText parts = url_text(secrets.url);
        // The whole URL first, then what of it could hold a secret.
        replace_all(text, secrets.url, parts.origin);
        hide_secret(text, parts.user, "(user)");
        // A path long enough to hide a secret hides as the key does; a short one only where it
        // stands alone, and a bare "/" or "/v1" not at all: it would turn up everywhere.
        if (parts.after_host.size() >= kSecretRunChars)
            hide_secret(text, parts.after_host, "(path)");
        else if (parts.after_host.size() > 3)
            hide_short_path(text, parts.after_host, "(path)");
    }
    if (secrets.key) hide_secret(text, *secrets.key, "(key)");
    if (secrets.password) hide_secret(text, *secrets.password, "(password)");
    return text;
}

std::string scrubbed_error_text(std::string text) {
    Secrets secrets{config.API_URL, config.API_KEY, config.FLEET_PASSWORD};
    return without_secrets(std::move(text), secrets);
}

}  // namespace vornd
