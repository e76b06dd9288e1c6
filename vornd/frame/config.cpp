// Settings from the environment, read once at start-up.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "vornd/frame/frame.h"

namespace vornd {

namespace {

// The default of every setting, whatever the process-wide config holds by now.
const Config kDefaults = {
    .API_URL = "https://api.vorn.example/time",
    .API_KEY = std::nullopt,
    .BIND_HOST = "127.0.0.1",
    .BIND_PORT = 9095,
    .CACHE_FILE = "vorn_cache.json",
    .USAGE_FILE = "vorn_usage.json",
    .ACTIVE_REFRESH_SEC = 30.0,
    .IDLE_REFRESH_SEC = 120.0,
    .HOLDOVER_RETRY_SEC = 10.0,
    .IDLE_AFTER_SEC = 60.0,
    .MIN_FETCH_INTERVAL_SEC = 0.0,
    .REQUESTS_LIMIT = 0,
    .HTTP_TIMEOUT = 10.0,
    .MAX_SLEW_RATE = 0.25,
    .CA_FILE = std::nullopt,
    .LOG_LEVEL = LogLevel::info,
    .DELAY_COMPENSATION = false,
    .FREQUENCY_ESTIMATE = false,
    .STEP_AT_START_SEC = std::nullopt,
    .MAX_CORRECTION_SEC = std::nullopt,
    .MAX_DRIFT_PPM = 100.0,
    .FLEET_ETCD = std::nullopt,
    .FLEET_NAME = "vornd",
    .FLEET_CA_FILE = std::nullopt,
    .FLEET_CERT_FILE = std::nullopt,
    .FLEET_KEY_FILE = std::nullopt,
    .FLEET_USER = std::nullopt,
    .FLEET_PASSWORD = std::nullopt,
    .FLEET_OFFLINE_REQUESTS = 10,
    .FLEET_SHARED_READINGS = 1,
    .SHM_FILE = std::nullopt,
    .SHM_RESERVE_SEC = 1.0,
    .FLOOR_RESERVATION_SEC = std::nullopt,
};

// Written only by install_config; everything else sees it through the const config.
Config installed_settings = kDefaults;

}  // namespace

const Config& config = installed_settings;

void install_config(Config settings) {
    installed_settings = std::move(settings);
}

namespace {

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Leaves the digits (and, for doubles, the point and exponent) for from_chars, which takes a minus
// sign but no plus sign and no second sign.
std::optional<std::string_view> strip_plus(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// True when one of the comma-separated URLs names a user (or a password) before its host.
// An "@" (or its escape, "%40") anywhere in the etcd URLs: a user part as a URL reader takes
// it, however the URL is spelled ("http:/user:pw@host" included), or a password typed where it
// has no place. No etcd endpoint needs one.
bool names_user_info(std::string_view urls) {
    if (urls.find('@') != std::string_view::npos) return true;
    for (size_t at = urls.find('%'); at != std::string_view::npos; at = urls.find('%', at + 1))
        if (at + 2 < urls.size() && urls[at + 1] == '4' && urls[at + 2] == '0') return true;
    return false;
}

// Each comma-separated endpoint, as the fleet client splits them, begins with http:// or
// https://: the client would otherwise hand any other spelling to the URL reader as it stands.
bool every_endpoint_http(std::string_view urls) {
    while (true) {
        size_t comma = urls.find(',');
        std::string_view url = urls.substr(0, comma);
        while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
        if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
            return false;
        if (comma == std::string_view::npos) return true;
        urls.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<int64_t> parse_int_setting(std::string_view text) {
    auto body = strip_plus(text);
    if (!body) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), value, 10);
    if (ec != std::errc() || end != body->data() + body->size()) return std::nullopt;
    return value;
}

std::optional<double> parse_double_setting(std::string_view text) {
    auto body = strip_plus(text);
    if (!body) return std::nullopt;
    // Decimal digits, one point and an exponent only: no hex, no inf or nan.
    for (char c : *body) {
        bool allowed =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!allowed) return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), value,
                                     std::chars_format::general);
    if (end != body->data() + body->size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars refuses values that underflow; like any decimal reader they read as the
        // nearest double (1e-400 is 0.0). Overflow stays a failure below.
        value = std::strtod(std::string(*body).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

bool read_config(const EnvLookup& lookup, Config* out, std::string* error) {
    Config c = kDefaults;
    bool ok = true;
    auto text = [&](const char* name, std::string& field) {
        if (const char* v = lookup(name)) field = v;
    };
    auto integer = [&](const char* name, int64_t& field) {
        const char* v = lookup(name);
        if (!v || !ok) return;
        if (auto parsed = parse_int_setting(v)) {
            field = *parsed;
        } else {
            ok = false;
            *error = std::string(name) + " is not an integer: \"" + v + "\"";
        }
    };
    auto seconds = [&](const char* name, double& field) {
        const char* v = lookup(name);
        if (!v || !ok) return;
        if (auto parsed = parse_double_setting(v)) {
            field = *parsed;
        } else {
            ok = false;
            *error = std::string(name) + " is not a number: \"" + v + "\"";
        }
    };

    auto switch_on = [&](const char* name, bool& field) {
        const char* v = lookup(name);
        if (!v || !ok) return;
        auto parsed = parse_int_setting(v);
        if (parsed && (*parsed == 0 || *parsed == 1)) {
            field = *parsed == 1;
        } else {
            ok = false;
            *error = std::string(name) + " is not 0 or 1: \"" + v + "\"";
        }
    };

    text("VORN_API_URL", c.API_URL);
    if (const char* v = lookup("VORN_API_KEY")) c.API_KEY = std::string(v);
    text("VORN_BIND_HOST", c.BIND_HOST);
    // One stray "VORN_BIND_HOST=" line must not open the listener on every interface.
    if (c.BIND_HOST.empty()) c.BIND_HOST = kDefaults.BIND_HOST;
    integer("VORN_BIND_PORT", c.BIND_PORT);
    text("VORN_CACHE_FILE", c.CACHE_FILE);
    text("VORN_USAGE_FILE", c.USAGE_FILE);
    seconds("VORN_ACTIVE_REFRESH_SEC", c.ACTIVE_REFRESH_SEC);
    seconds("VORN_IDLE_REFRESH_SEC", c.IDLE_REFRESH_SEC);
    seconds("VORN_HOLDOVER_RETRY_SEC", c.HOLDOVER_RETRY_SEC);
    seconds("VORN_IDLE_AFTER_SEC", c.IDLE_AFTER_SEC);
    seconds("VORN_MIN_FETCH_INTERVAL_SEC", c.MIN_FETCH_INTERVAL_SEC);
    integer("VORN_REQUESTS_LIMIT", c.REQUESTS_LIMIT);
    seconds("VORN_HTTP_TIMEOUT", c.HTTP_TIMEOUT);
    seconds("VORN_MAX_SLEW_RATE", c.MAX_SLEW_RATE);
    if (const char* v = lookup("VORN_CA_FILE")) c.CA_FILE = std::string(v);
    switch_on("VORN_DELAY_COMPENSATION", c.DELAY_COMPENSATION);
    switch_on("VORN_FREQUENCY_ESTIMATE", c.FREQUENCY_ESTIMATE);
    if (lookup("VORN_STEP_AT_START_SEC")) {
        double step = 0.0;
        seconds("VORN_STEP_AT_START_SEC", step);
        c.STEP_AT_START_SEC = step;
    }
    if (lookup("VORN_MAX_CORRECTION_SEC")) {
        double most = 0.0;
        seconds("VORN_MAX_CORRECTION_SEC", most);
        c.MAX_CORRECTION_SEC = most;
    }
    seconds("VORN_MAX_DRIFT_PPM", c.MAX_DRIFT_PPM);
    if (const char* v = lookup("VORN_SHM_FILE"); v && *v) c.SHM_FILE = std::string(v);
    seconds("VORN_SHM_RESERVE_SEC", c.SHM_RESERVE_SEC);
    if (lookup("VORN_FLOOR_RESERVATION_SEC")) {
        double ahead = 0.0;
        seconds("VORN_FLOOR_RESERVATION_SEC", ahead);
        c.FLOOR_RESERVATION_SEC = ahead;
    }
    if (const char* v = lookup("VORN_LOG_LEVEL"); v && ok) {
        if (auto level = parse_log_level(v)) {
            c.LOG_LEVEL = *level;
        } else {
            ok = false;
            *error = std::string("VORN_LOG_LEVEL is not one of error, warning, info, debug: \"") +
                     v + "\"";
        }
    }

    auto optional = [&](const char* name, std::optional<std::string>& field) {
        // Empty counts as unset, as for VORN_CA_FILE.
        if (const char* v = lookup(name); v && *v) field = std::string(v);
    };
    optional("VORN_FLEET_ETCD", c.FLEET_ETCD);
    text("VORN_FLEET_NAME", c.FLEET_NAME);
    if (c.FLEET_NAME.empty()) c.FLEET_NAME = kDefaults.FLEET_NAME;
    optional("VORN_FLEET_CA_FILE", c.FLEET_CA_FILE);
    optional("VORN_FLEET_CERT_FILE", c.FLEET_CERT_FILE);
    optional("VORN_FLEET_KEY_FILE", c.FLEET_KEY_FILE);
    optional("VORN_FLEET_USER", c.FLEET_USER);
    optional("VORN_FLEET_PASSWORD", c.FLEET_PASSWORD);
    integer("VORN_FLEET_OFFLINE_REQUESTS", c.FLEET_OFFLINE_REQUESTS);
    integer("VORN_FLEET_SHARED_READINGS", c.FLEET_SHARED_READINGS);
    // A password in an etcd URL would show wherever the URL does (the log, /health) and go out
    // as Basic auth. The text is not echoed: it holds the password.
    if (ok && c.FLEET_ETCD && names_user_info(*c.FLEET_ETCD)) {
        ok = false;
        *error =
            "VORN_FLEET_ETCD: an endpoint holds a user or a password (user:password@host); "
            "give them as VORN_FLEET_USER and VORN_FLEET_PASSWORD (or the vorn_fleet_password "
            "credential) instead";
    }
    if (ok && c.FLEET_ETCD && !every_endpoint_http(*c.FLEET_ETCD)) {
        ok = false;
        *error = "VORN_FLEET_ETCD: every endpoint begins with http:// or https:// (lower case)";
    }

    if (ok) *out = std::move(c);
    return ok;
}

bool api_key_present() {
    return config.API_KEY && !config.API_KEY->empty();
}

bool fleet_enabled() {
    return config.FLEET_ETCD && !config.FLEET_ETCD->empty();
}

bool fleet_shares_readings() {
    return fleet_enabled() && config.FLEET_SHARED_READINGS > 0;
}

}  // namespace vornd
