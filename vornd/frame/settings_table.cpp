// The settings table. Adding a setting: its field in Config (frame.h), its row here, a row in
// the README's "Settings" and an entry in man/vornd.8 (a test holds both to this table).
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "vornd/frame/settings.h"

namespace vornd {
namespace {

// The ceiling for a setting that has only a floor: VORN_HTTP_TIMEOUT, for one, is bounded from 0
// to infinity, so any value at or above 0 lies inside.
constexpr double kNoCeiling = std::numeric_limits<double>::infinity();

// Whether a field of type T can hold what kind reads.
template <typename T>
constexpr bool holds(SettingKind kind) {
    using K = SettingKind;
    // A field and its optional form accept the same kinds. Whether the field is optional decides
    // only whether the setting may have no default, and row checks that separately.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>)
        return kind == K::text || kind == K::path || kind == K::secret;
    if constexpr (std::is_same_v<T, int64_t>) return kind == K::integer;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>)
        return kind == K::number || kind == K::seconds;
    if constexpr (std::is_same_v<T, bool>) return kind == K::flag;
    if constexpr (std::is_same_v<T, LogLevel>) return kind == K::log_level;
    // A field type not named above fits no kind, so row rejects any row that uses one.
    return false;
}

// The primary template says false, and the partial specialization below says true for any
// std::optional. row uses it to require a fallback for every plain field.
template <typename T>
constexpr bool is_optional = false;
template <typename T>
constexpr bool is_optional<std::optional<T>> = true;

// One row. The table is built at compile time, so a row whose kind does not fit its field, or
// a field that can't be unset without a default, fails the build.
template <typename T>
constexpr Setting row(const char* name, SettingKind kind, T Config::*field, const char* fallback,
                      const char* help) {
    // kSettings is constexpr, so each row is evaluated at compile time. Reaching either throw
    // makes the initializer non-constant, which stops the build rather than failing at start-up.
    if (!holds<T>(kind)) throw std::logic_error("the kind does not fit the field");
    if (!fallback && !is_optional<T>) throw std::logic_error("a plain field needs a default");
    // Every row starts with empty_is_unset false and no bounds. The wrappers below take the
    // finished Setting by value, change one member and return the copy, so they nest around row.
    return Setting{name, kind, field, fallback, false, std::nullopt, help};
}

constexpr Setting empty_is_unset(Setting setting) {
    using K = SettingKind;
    // Only the three text kinds can be empty text. Wrapping an integer, seconds or flag row fails
    // the build the same way a kind mismatch does.
    if (setting.kind != K::text && setting.kind != K::path && setting.kind != K::secret)
        throw std::logic_error("only a text can be empty");
    setting.empty_is_unset = true;
    return setting;
}

// The pair is stored as given. Per SettingBounds, nothing here or in read_config refuses a value
// outside it; the code that uses the setting applies the floor.
constexpr Setting bounded(Setting setting, double lowest, double highest) {
    // For example, VORN_BIND_PORT gets {0, 65535}, and VORN_MAX_SLEW_RATE gets {kSlowestSlewRate,
    // kNoCeiling}.
    setting.bounds = SettingBounds{lowest, highest};
    return setting;
}

using K = SettingKind;

// In the order read_config reads them.
constexpr Setting kSettings[] = {
    row("VORN_API_URL", K::text, &Config::API_URL, "https://api.vorn.example/time",
        "URL that each upstream request goes to"),
    row("VORN_API_KEY", K::secret, &Config::API_KEY, nullptr,
        "key sent as x-api-key; unset or empty: no request is made"),
    // Empty stays empty here, and the trust anchors' reader takes it for unset.
    row("VORN_CA_FILE", K::path, &Config::CA_FILE, nullptr,
        "CA bundle (PEM) to trust instead of the system's store"),
    // One stray "VORN_BIND_HOST=" line must not open the listener on every interface.
    empty_is_unset(row("VORN_BIND_HOST", K::text, &Config::BIND_HOST, "127.0.0.1",
                       "address of the HTTP listener")),
    bounded(
        row("VORN_BIND_PORT", K::integer, &Config::BIND_PORT, "9095", "port of the HTTP listener"),
        0, 65535),
    row("VORN_CACHE_FILE", K::path, &Config::CACHE_FILE, "vorn_cache.json",
        "the cache file (the time model)"),
    row("VORN_USAGE_FILE", K::path, &Config::USAGE_FILE, "vorn_usage.json",
        "the usage file (the month's request count)"),
    row("VORN_ACTIVE_REFRESH_SEC", K::seconds, &Config::ACTIVE_REFRESH_SEC, "30",
        "poll interval while a client is active"),
    row("VORN_IDLE_REFRESH_SEC", K::seconds, &Config::IDLE_REFRESH_SEC, "120",
        "poll interval while no client is active"),
    row("VORN_HOLDOVER_RETRY_SEC", K::seconds, &Config::HOLDOVER_RETRY_SEC, "10",
        "wait after a failed attempt and in holdover"),
    row("VORN_IDLE_AFTER_SEC", K::seconds, &Config::IDLE_AFTER_SEC, "60",
        "how long after its last /now a client is active"),
    row("VORN_MIN_FETCH_INTERVAL_SEC", K::seconds, &Config::MIN_FETCH_INTERVAL_SEC, "0",
        "a /now wake fetches only this long after the last attempt; 0: off"),
    row("VORN_REQUESTS_LIMIT", K::integer, &Config::REQUESTS_LIMIT, "0",
        "upstream requests per calendar month (UTC); 0: no limit"),
    bounded(row("VORN_HTTP_TIMEOUT", K::seconds, &Config::HTTP_TIMEOUT, "10",
                "time-out of one whole upstream request, seconds"),
            0, kNoCeiling),
    bounded(row("VORN_MAX_SLEW_RATE", K::number, &Config::MAX_SLEW_RATE, "0.25",
                "steepest correction, seconds per second"),
            kSlowestSlewRate, kNoCeiling),
    row("VORN_DELAY_COMPENSATION", K::flag, &Config::DELAY_COMPENSATION, "0",
        "1: a reading holds at the midpoint of its exchange"),
    row("VORN_FREQUENCY_ESTIMATE", K::flag, &Config::FREQUENCY_ESTIMATE, "0",
        "1: the model runs at the rate estimated from the readings"),
    row("VORN_STEP_AT_START_SEC", K::seconds, &Config::STEP_AT_START_SEC, nullptr,
        "the first reading this far ahead is stepped to"),
    row("VORN_MAX_CORRECTION_SEC", K::seconds, &Config::MAX_CORRECTION_SEC, nullptr,
        "a reading further off the model waits for 2 that confirm it"),
    bounded(row("VORN_MAX_DRIFT_PPM", K::number, &Config::MAX_DRIFT_PPM, "100",
                "drift allowance of the error bound, per million"),
            0, kNoCeiling),
    empty_is_unset(row("VORN_SHM_FILE", K::path, &Config::SHM_FILE, nullptr,
                       "the model page that programs on the host read the time from")),
    bounded(row("VORN_SHM_RESERVE_SEC", K::seconds, &Config::SHM_RESERVE_SEC, "1",
                "how far ahead the page lets readers compute (durably reserved)"),
            kShortestReserveSec, kNoCeiling),
    // 0 or less is off; a reservation above that is raised to kShortestReserveSec.
    row("VORN_FLOOR_RESERVATION_SEC", K::seconds, &Config::FLOOR_RESERVATION_SEC, nullptr,
        "a durably saved floor this far ahead spares /now its save"),
    // After the numbers, so that an unreadable number is the one reported.
    row("VORN_LOG_LEVEL", K::log_level, &Config::LOG_LEVEL, "info",
        "error, warning, info or debug: lines above it are dropped"),
    empty_is_unset(row("VORN_FLEET_ETCD", K::text, &Config::FLEET_ETCD, nullptr,
                       "etcd client URLs, comma-separated: fleet mode (shared quota)")),
    // Empty would make keys under "/vornd/fleet//".
    empty_is_unset(row("VORN_FLEET_NAME", K::text, &Config::FLEET_NAME, "vornd",
                       "the fleet's name in its etcd keys")),
    row("VORN_FLEET_OFFLINE_REQUESTS", K::integer, &Config::FLEET_OFFLINE_REQUESTS, "10",
        "requests sent at most while etcd can't be reached"),
    row("VORN_FLEET_SHARED_READINGS", K::integer, &Config::FLEET_SHARED_READINGS, "1",
        "1: share readings through etcd too; 0: only the quota"),
    empty_is_unset(row("VORN_FLEET_CA_FILE", K::path, &Config::FLEET_CA_FILE, nullptr,
                       "CA bundle (PEM) that etcd's certificate must chain to")),
    empty_is_unset(row("VORN_FLEET_CERT_FILE", K::path, &Config::FLEET_CERT_FILE, nullptr,
                       "client certificate (PEM) for etcd")),
    empty_is_unset(row("VORN_FLEET_KEY_FILE", K::path, &Config::FLEET_KEY_FILE, nullptr,
                       "the client certificate's key (PEM)")),
    empty_is_unset(row("VORN_FLEET_USER", K::text, &Config::FLEET_USER, nullptr,
                       "etcd user; unset: no login")),
    empty_is_unset(row("VORN_FLEET_PASSWORD", K::secret, &Config::FLEET_PASSWORD, nullptr,
                       "etcd password (a secret; never logged)")),
};

}  // namespace

// The span covers the whole static array in its declared order, which is the order read_config
// reads. It points into static storage, so it stays valid for the life of the program.
std::span<const Setting> settings_table() {
    return kSettings;
}

// This is a linear scan over every row, comparing the whole name exactly and case-sensitively
// against each variable name. The first match is returned.
const Setting* find_setting(std::string_view name) {
    for (const Setting& setting : kSettings)
        if (name == setting.name) return &setting;
    // An unknown name, or an empty one, matches no row.
    return nullptr;
}

// VORN_API_KEY has no fallback and shows "unset", while VORN_BIND_PORT shows "9095". Both texts
// are string literals, so the returned view outlives the call.
std::string_view setting_default_text(const Setting& setting) {
    return setting.fallback ? setting.fallback : "unset";
}

}  // namespace vornd
