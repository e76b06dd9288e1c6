// The daemon's command line: --help and --version, and nothing else. Settings come from the
// environment only, so any other argument is a mistake, and a mistake must not start a daemon.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "vornd/daemon.h"

namespace vornd {
namespace {

// Seconds as the shortest text that reads back the same (30, 0.25).
std::string seconds_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : "unset";
}

struct SettingLine {
    const char* name;
    std::string default_text;
    const char* meaning;
};

std::string usage_text(const Config& defaults) {
    const SettingLine settings[] = {
        {"VORN_API_URL", defaults.API_URL, "URL that each upstream request goes to"},
        {"VORN_API_KEY", optional_text(defaults.API_KEY),
         "key sent as x-api-key; unset or empty: no request is made"},
        {"VORN_CA_FILE", optional_text(defaults.CA_FILE),
         "CA bundle (PEM) to trust instead of the system's store"},
        {"VORN_BIND_HOST", defaults.BIND_HOST, "address of the HTTP listener"},
        {"VORN_BIND_PORT", std::to_string(defaults.BIND_PORT), "port of the HTTP listener"},
        {"VORN_CACHE_FILE", defaults.CACHE_FILE, "the cache file (the time model)"},
        {"VORN_USAGE_FILE", defaults.USAGE_FILE, "the usage file (the month's request count)"},
        {"VORN_ACTIVE_REFRESH_SEC", seconds_text(defaults.ACTIVE_REFRESH_SEC),
         "poll interval while a client is active"},
        {"VORN_IDLE_REFRESH_SEC", seconds_text(defaults.IDLE_REFRESH_SEC),
         "poll interval while no client is active"},
        {"VORN_HOLDOVER_RETRY_SEC", seconds_text(defaults.HOLDOVER_RETRY_SEC),
         "wait after a failed attempt and in holdover"},
        {"VORN_IDLE_AFTER_SEC", seconds_text(defaults.IDLE_AFTER_SEC),
         "how long after its last /now a client is active"},
        {"VORN_MIN_FETCH_INTERVAL_SEC", seconds_text(defaults.MIN_FETCH_INTERVAL_SEC),
         "a /now wake fetches only this long after the last attempt; 0: off"},
        {"VORN_REQUESTS_LIMIT", std::to_string(defaults.REQUESTS_LIMIT),
         "upstream requests per calendar month (UTC); 0: no limit"},
        {"VORN_HTTP_TIMEOUT", seconds_text(defaults.HTTP_TIMEOUT),
         "time-out of one whole upstream request, seconds"},
        {"VORN_MAX_SLEW_RATE", seconds_text(defaults.MAX_SLEW_RATE),
         "steepest correction, seconds per second"},
        {"VORN_LOG_LEVEL", std::string(log_level_name(defaults.LOG_LEVEL)),
         "error, warning, info or debug: lines above it are dropped"},
        {"VORN_DELAY_COMPENSATION", defaults.DELAY_COMPENSATION ? "1" : "0",
         "1: a reading holds at the midpoint of its exchange"},
        {"VORN_FREQUENCY_ESTIMATE", defaults.FREQUENCY_ESTIMATE ? "1" : "0",
         "1: the model runs at the rate estimated from the readings"},
        {"VORN_STEP_AT_START_SEC",
         defaults.STEP_AT_START_SEC ? seconds_text(*defaults.STEP_AT_START_SEC) : "unset",
         "the first reading this far ahead is stepped to"},
        {"VORN_MAX_CORRECTION_SEC",
         defaults.MAX_CORRECTION_SEC ? seconds_text(*defaults.MAX_CORRECTION_SEC) : "unset",
         "a reading further off the model waits for 2 that confirm it"},
        {"VORN_MAX_DRIFT_PPM", seconds_text(defaults.MAX_DRIFT_PPM),
         "drift allowance of the error bound, per million"},
        {"VORN_SHM_FILE", optional_text(defaults.SHM_FILE),
         "the model page that programs on the host read the time from"},
        {"VORN_SHM_RESERVE_SEC", seconds_text(defaults.SHM_RESERVE_SEC),
         "how far ahead the page lets readers compute (durably reserved)"},
        {"VORN_FLOOR_RESERVATION_SEC",
         defaults.FLOOR_RESERVATION_SEC ? seconds_text(*defaults.FLOOR_RESERVATION_SEC) : "unset",
         "a durably saved floor this far ahead spares /now its save"},
        {"VORN_FLEET_ETCD", optional_text(defaults.FLEET_ETCD),
         "etcd client URLs, comma-separated: fleet mode (shared quota)"},
        {"VORN_FLEET_NAME", defaults.FLEET_NAME, "the fleet's name in its etcd keys"},
        {"VORN_FLEET_OFFLINE_REQUESTS", std::to_string(defaults.FLEET_OFFLINE_REQUESTS),
         "requests sent at most while etcd can't be reached"},
        {"VORN_FLEET_SHARED_READINGS", std::to_string(defaults.FLEET_SHARED_READINGS),
         "1: share readings through etcd too; 0: only the quota"},
        {"VORN_FLEET_CA_FILE", optional_text(defaults.FLEET_CA_FILE),
         "CA bundle (PEM) that etcd's certificate must chain to"},
        {"VORN_FLEET_CERT_FILE", optional_text(defaults.FLEET_CERT_FILE),
         "client certificate (PEM) for etcd"},
        {"VORN_FLEET_KEY_FILE", optional_text(defaults.FLEET_KEY_FILE),
         "the client certificate's key (PEM)"},
        {"VORN_FLEET_USER", optional_text(defaults.FLEET_USER), "etcd user; unset: no login"},
        {"VORN_FLEET_PASSWORD", optional_text(defaults.FLEET_PASSWORD),
         "etcd password (a secret; never logged)"},
    };
    std::string text =
        "usage: vornd [--help | --version]\n"
        "\n"
        "Serves the time of the vorn time service to local programs over HTTP\n"
        "(GET /now, /health, /status, /metrics). It takes no other arguments: every\n"
        "setting comes from the environment, read once at start-up.\n"
        "\n"
        "Settings (default in brackets):\n";
    // The meanings start in one column, after the longest name.
    size_t column = 0;
    for (const SettingLine& line : settings) column = std::max(column, std::strlen(line.name) + 3);
    for (const SettingLine& line : settings) {
        std::string head = "  " + std::string(line.name);
        head.resize(column, ' ');
        text += head + line.meaning + " [" + line.default_text + "]\n";
    }
    text += std::string(
                "\n"
                "Credentials:\n"
                "  $CREDENTIALS_DIRECTORY/") +
            kKeyCredentialName +
            "   the key (systemd's LoadCredential=); wins over VORN_API_KEY\n"
            "  $CREDENTIALS_DIRECTORY/" +
            kFleetPasswordCredentialName +
            "   the etcd password; wins over VORN_FLEET_PASSWORD\n"
            "\n"
            "Also read: NOTIFY_SOCKET and WATCHDOG_USEC (systemd), JOURNAL_STREAM (log lines\n"
            "in the journal's form), https_proxy, HTTPS_PROXY, all_proxy and no_proxy (an https\n"
            "upstream only).\n"
            "\n"
            "  --help     print this text and exit\n"
            "  --version  print the version and exit\n"
            "\n"
            "See vornd(8) and vornctl(1).\n";
    return text;
}

// Writes text to stdout; 0 when it all went out, else 1 with a line on stderr.
int print_and_exit_status(const std::string& text) {
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written) {
        std::fprintf(stderr, "vornd: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<int> answer_command_line(int argc, char** argv, const Config& defaults) {
    if (argc <= 1) return std::nullopt;
    std::string_view first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h"))
        return print_and_exit_status(usage_text(defaults));
    if (argc == 2 && first == "--version")
        return print_and_exit_status(std::string("vornd ") + kDaemonVersion + "\n");
    std::string_view odd = first;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word != "--help" && word != "-h" && word != "--version") {
            odd = word;
            break;
        }
    }
    std::fprintf(stderr,
                 "vornd: unexpected argument \"%.*s\": vornd takes only --help or --version;\n"
                 "settings come from the environment (vornd --help lists them)\n",
                 static_cast<int>(odd.size()), odd.data());
    return 2;
}

}  // namespace vornd
