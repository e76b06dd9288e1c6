// Settings from the environment, read once at start-up.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "vornd/frame/settings.h"

namespace vornd {

namespace {

// The default of every setting, whatever the process-wide config holds by now.
const Config kDefaults = default_config();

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

namespace {

// Puts value into the field, which the table's checks make a field of its type (or an optional
// one).
template <typename Value>
void store(const SettingField& field, Config& c, Value value) {
    std::visit(
        [&](auto member) {
            using Field = std::remove_reference_t<decltype(c.*member)>;
            if constexpr (std::is_same_v<Field, Value> ||
                          std::is_same_v<Field, std::optional<Value>>)
                c.*member = std::move(value);
        },
        field);
}

// Reads text as the setting's kind into c; false with a message that names the variable and
// its text when it does not read.
bool read_setting(const Setting& setting, const char* text, Config& c, std::string* error) {
    auto refuse = [&](const char* what) {
        *error = std::string(setting.name) + what + "\"" + text + "\"";
        return false;
    };
    switch (setting.kind) {
        case SettingKind::text:
        case SettingKind::path:
        case SettingKind::secret:
            // Unset leaves the default, which read_config starts from.
            if (!(setting.empty_is_unset && *text == '\0'))
                store(setting.field, c, std::string(text));
            return true;
        case SettingKind::integer:
            if (auto parsed = parse_int_setting(text)) {
                store(setting.field, c, *parsed);
                return true;
            }
            return refuse(" is not an integer: ");
        case SettingKind::number:
        case SettingKind::seconds:
            if (auto parsed = parse_double_setting(text)) {
                store(setting.field, c, *parsed);
                return true;
            }
            return refuse(" is not a number: ");
        case SettingKind::flag:
            if (auto parsed = parse_int_setting(text); parsed && (*parsed == 0 || *parsed == 1)) {
                store(setting.field, c, *parsed == 1);
                return true;
            }
            return refuse(" is not 0 or 1: ");
        case SettingKind::log_level:
            if (auto level = parse_log_level(text)) {
                store(setting.field, c, *level);
                return true;
            }
            return refuse(" is not one of error, warning, info, debug: ");
    }
    return refuse(" is of no known kind: ");
}

}  // namespace

Config default_config() {
    Config c{};
    for (const Setting& setting : settings_table()) {
        std::string error;
        // A default that does not read is a fault of the table, which the unit tests show.
        if (setting.fallback && !read_setting(setting, setting.fallback, c, &error)) {
            std::fprintf(stderr, "vornd: the default of %s\n", error.c_str());
            std::abort();
        }
    }
    return c;
}

bool read_config(const EnvLookup& lookup, Config* out, std::string* error) {
    Config c = kDefaults;
    for (const Setting& setting : settings_table()) {
        const char* text = lookup(setting.name);
        if (text && !read_setting(setting, text, c, error)) return false;
    }

    // By hand after the table: VORN_FLEET_ETCD is a list, whose endpoints no kind looks into.
    // A password in an etcd URL would show wherever the URL does (the log, /health) and go out
    // as Basic auth. The text is not echoed: it holds the password.
    if (c.FLEET_ETCD && names_user_info(*c.FLEET_ETCD)) {
        *error =
            "VORN_FLEET_ETCD: an endpoint holds a user or a password (user:password@host); "
            "give them as VORN_FLEET_USER and VORN_FLEET_PASSWORD (or the vorn_fleet_password "
            "credential) instead";
        return false;
    }
    if (c.FLEET_ETCD && !every_endpoint_http(*c.FLEET_ETCD)) {
        *error = "VORN_FLEET_ETCD: every endpoint begins with http:// or https:// (lower case)";
        return false;
    }
    *out = std::move(c);
    return true;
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
