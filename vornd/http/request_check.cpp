// Checks of a request's line and headers before it is routed.
#include "vornd/http/request_check.h"

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// Copies text and lowers only A to Z, leaving every other byte as it is, so that host names
// compare without regard to case.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A character of a method name (an HTTP token).
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is not all digits, so "host:" with nothing after the colon fails split_authority.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Splits "host[:port]" (host may be "[v6]"). False when the shape is wrong.
bool split_authority(std::string_view authority, std::string_view* host, std::string_view* port,
                     bool* has_port) {
    *has_port = false;
    // A bracketed host keeps its brackets: "[::1]:8080" gives host "[::1]" and port "8080". Text
    // after "]" must be empty or start with ':'.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        *host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return false;
        *port = rest.substr(1);
        *has_port = true;
    } else {
        // The last colon splits host from port: "h:80" gives "h" and "80".
        size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) {
            *host = authority;
        } else {
            *host = authority.substr(0, colon);
            *port = authority.substr(colon + 1);
            *has_port = true;
        }
        // A colon left in an unbracketed host refuses it. For example, "::1" splits at its last
        // colon into host ":" and port "1", which fails here.
        if (host->find(':') != std::string_view::npos) return false;
    }
    if (*has_port && !all_digits(*port)) return false;
    // An empty host, as in ":80", is refused even when the port is well formed.
    return !host->empty();
}

// A host (no port) that names the loopback: what a URL's host may name it by, and the names
// under localhost that a Host header may carry too.
bool is_loopback_host(std::string_view host_text) {
    // Lowered first, so "LOCALHOST." also matches "localhost.". The other loopback forms are left
    // to is_loopback_url_host.
    std::string host = lower_ascii(host_text);
    if (host == "localhost." || ends_with(host, ".localhost") || ends_with(host, ".localhost."))
        return true;
    return is_loopback_url_host(host);
}

// The bound host as the authority of a URL names it (an IPv6 address in brackets).
std::string bound_host_form(const std::string& host) {
    // A bound host with a colon and no bracket gets brackets: "::1" becomes "[::1]". It then
    // compares with the host that split_authority keeps from a target.
    std::string lowered = lower_ascii(host);
    if (lowered.find(':') != std::string::npos && lowered.front() != '[')
        return "[" + lowered + "]";
    return lowered;
}

// A refusal carries no route target.
RequestVerdict refuse(int status, std::string reason) {
    return RequestVerdict{status, std::move(reason), ""};
}

// The absolute form "http://authority[/path][?query]": routed by its path when the authority is
// the listener's own.
RequestVerdict check_absolute_target(std::string_view target, const ListenerIdentity& listener) {
    // Reached only after is_absolute_form has found "://" after a non-empty scheme, so scheme_end
    // is a real position.
    size_t scheme_end = target.find("://");
    std::string scheme = lower_ascii(target.substr(0, scheme_end));
    std::string_view rest = target.substr(scheme_end + 3);
    size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return refuse(400, "user information in the request target");
    std::string_view host, port;
    bool has_port = false;
    if (!split_authority(authority, &host, &port, &has_port))
        return refuse(400, "malformed authority in the request target");
    // The scheme is checked after the authority's shape, so a malformed authority gets 400
    // whatever the scheme.
    if (scheme != "http") return refuse(421, "not this server's authority");
    // No port means 80. A port too large for unsigned long reads as its maximum, which never
    // equals the 16-bit listener port.
    unsigned long port_number =
        has_port ? std::strtoul(std::string(port).c_str(), nullptr, 10) : 80;
    if (port_number != listener.port) return refuse(421, "not this server's authority");
    bool own_host = listener.loopback ? is_loopback_host(host)
                                      : (listener.wildcard ||
                                         lower_ascii(host) == bound_host_form(listener.host));
    if (!own_host) return refuse(421, "not this server's authority");
    // No path, or only a fragment, routes to "/". A lone query such as "?x=1" routes to "/?x=1".
    if (path.empty() || path.front() == '#') return RequestVerdict{0, "", "/"};
    std::string route_target = path.front() == '?' ? "/" : "";
    route_target.append(path);
    return RequestVerdict{0, "", std::move(route_target)};
}

bool is_absolute_form(std::string_view target) {
    size_t scheme_end = target.find("://");
    // Only letters, digits, '+', '-' and '.' may come before "://". A "://" at the start is not an
    // absolute form.
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : target.substr(0, scheme_end)) {
        bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
                           c == '+' || c == '-' || c == '.';
        if (!scheme_char) return false;
    }
    return true;
}

}  // namespace

RequestLineShape request_line_shape(std::string_view buffered) {
    size_t end = buffered.find('\n');
    std::string_view line = end == std::string_view::npos ? buffered : buffered.substr(0, end);
    // A trailing CR is dropped, so "\r\n" and "\n" both end the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty first line with its break is called well formed, leaving it to the parser.
    if (end != std::string_view::npos && line.empty()) return RequestLineShape::well_formed;
    // Bytes that no request line holds fail at once, before its end has arrived.
    for (char c : line) {
        auto byte = static_cast<unsigned char>(c);
        // Control bytes and DEL fail at once. Bytes from 0x80 up pass.
        if (byte < 0x20 || byte == 0x7f) return RequestLineShape::malformed;
    }
    // Method characters are checked up to the first space, or over the whole line so far. Garbage
    // therefore fails before the line break arrives.
    for (char c : line.substr(0, line.find(' '))) {
        if (!is_token_char(c)) return RequestLineShape::malformed;
    }
    if (end == std::string_view::npos) return RequestLineShape::incomplete;
    // METHOD SP TARGET SP HTTP/d.d
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    // Two distinct spaces are needed, with something between them. "GET  HTTP/1.1" has last ==
    // first + 1 and is malformed. Only the first and last spaces are looked at.
    if (first == std::string_view::npos || first == 0 || last == first || last == first + 1)
        return RequestLineShape::malformed;
    std::string_view version = line.substr(last + 1);
    // The version is exactly eight characters, as in "HTTP/1.1". "HTTP/10.0" fails.
    bool versioned = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                     is_digit(version[5]) && version[6] == '.' && is_digit(version[7]);
    return versioned ? RequestLineShape::well_formed : RequestLineShape::malformed;
}

bool is_loopback_host_header(std::string_view value) {
    std::string_view host, port;
    bool has_port = false;
    // A Host value that does not split as an authority is not loopback, so check_request answers
    // 421.
    if (!split_authority(value, &host, &port, &has_port)) return false;
    return is_loopback_host(host);
}

RequestVerdict check_request(const RequestFacts& request, const ListenerIdentity& listener) {
    // A duplicate Host is refused before a missing one, and both before the target is looked at.
    if (request.host_count > 1) return refuse(400, "more than one Host header");
    if (request.version >= 11 && request.host_count == 0) return refuse(400, "no Host header");
    if (is_absolute_form(request.target)) {
        // The target's authority stands in for Host, which is then not looked at.
        return check_absolute_target(request.target, listener);
    }
    // Only a loopback listener checks Host, and only when there is exactly one. HTTP/1.0 without
    // Host therefore passes.
    if (listener.loopback && request.host_count == 1 && !is_loopback_host_header(request.host))
        return refuse(421, "Host is not a loopback name or address");
    // An origin-form target is routed as it came.
    return RequestVerdict{0, "", std::string(request.target)};
}

}  // namespace vornd
