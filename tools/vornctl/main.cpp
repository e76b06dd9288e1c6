// vornctl's command line: the daemon's address, the command and its options.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vornctl.h"
#include "vornd/frame/frame.h"

namespace vornctl {
namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 9095;
constexpr double kDefaultWaitSec = 60.0;

constexpr const char* kUsage =
    "usage: vornctl [--host HOST] [--port PORT] COMMAND [OPTIONS]\n"
    "\n"
    "Asks the vornd running on this host.\n"
    "\n"
    "Commands:\n"
    "  status                    the daemon's condition, from /health and /status: mode,\n"
    "                            last sync, last error, holdover, slew, served floor, quota,\n"
    "                            polling. Not client activity: it wakes nothing and costs\n"
    "                            no upstream request.\n"
    "  now [--json]              the served vorn time, from /now. This IS client activity: it\n"
    "                            counts as an active client and wakes a sleeping poller, which\n"
    "                            may cost an upstream request against the quota. --json prints\n"
    "                            the daemon's whole answer as it came.\n"
    "  now --shm [PATH]          the vorn time computed in-process from the daemon's page\n"
    "                            (PATH, else $VORN_SHM_FILE, else /run/vornd/page) through\n"
    "                            libvornclient. Asks no daemon: not client activity.\n"
    "  wait-live [--timeout SEC] asks /health until the daemon is live, for at most SEC\n"
    "                            seconds (default 60; 0: ask once). Not client activity.\n"
    "  reset-state               removes the cache file ($VORN_CACHE_FILE, else\n"
    "                            vorn_cache.json) and its synced copy, so that the next start\n"
    "                            has no floor; only while no vornd holds them (exit 3 then).\n"
    "                            The usage file stays.\n"
    "\n"
    "Options:\n"
    "  --host HOST   the daemon's address [$VORN_BIND_HOST, else 127.0.0.1]\n"
    "  --port PORT   its port [$VORN_BIND_PORT, else 9095]\n"
    "  --help        print this text and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Each request gives up after 5 s; answers over 4 MiB are refused.\n"
    "\n"
    "Exit status:\n"
    "  0  done: status found the daemon live, now printed a time, wait-live saw it live\n"
    "  1  the daemon can't be reached or gave an answer that makes no sense; with --shm:\n"
    "     no page, a page expired, of a layout not known, or not the daemon's file\n"
    "  2  usage error (unknown command or option, bad value)\n"
    "  3  not live: status found it warming or in holdover, now (also --shm) got no time yet\n"
    "     (warming), wait-live timed out; reset-state found a vornd running\n"
    "\n"
    "See vornctl(1) and vornd(8).\n";

// The command line as given: values stay text here and are checked afterwards by address_from and
// timeout_from, so a bad value is reported only once the whole line has parsed.
struct Options {
    std::string command;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::optional<std::string> timeout;
    bool json = false;
    bool shm = false;
    std::optional<std::string> shm_path;
};

// Carries a message up to main, which prints it and exits with kExitUsage.
struct UsageError {
    std::string message;
};

// How parse_arguments, address_from and timeout_from give up.
[[noreturn]] void fail(const std::string& message) {
    throw UsageError{message};
}

// Takes options before or after the command, as "--name value" or "--name=value", then checks the
// combinations: "now --json", "--port=9100 status" and "wait-live --timeout 5" pass, "status
// --json" fails.
Options parse_arguments(const std::vector<std::string_view>& arguments) {
    Options options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string_view word = arguments[i];
        // The word up to its first '=', or the whole word: "--host=::1" gives "--host", "--json"
        // stays "--json".
        std::string_view name = word.substr(0, word.find('='));
        std::optional<std::string>* valued = name == "--host"      ? &options.host
                                             : name == "--port"    ? &options.port
                                             : name == "--timeout" ? &options.timeout
                                                                   : nullptr;
        if (valued) {
            // A word longer than its name carried "=value"; otherwise the next word is taken as
            // the value, whatever it starts with.
            if (name.size() < word.size()) {
                *valued = std::string(word.substr(name.size() + 1));
            } else if (i + 1 < arguments.size()) {
                *valued = std::string(arguments[++i]);
            } else {
                fail(std::string(name) + " needs a value");
            }
        } else if (word == "--json") {
            // Reached only for the exact word, so "--json=x" falls through to the unknown-option
            // branch.
            options.json = true;
        } else if (name == "--shm") {
            // --shm=PATH, or --shm and then PATH once the command is known.
            options.shm = true;
            // Before the command, "--shm PATH" can't be told from "--shm COMMAND", so a following
            // bare word is taken as the path only once the command is known: "--shm now" leaves
            // the path to the default.
            if (name.size() < word.size()) {
                options.shm_path = std::string(word.substr(name.size() + 1));
            } else if (!options.command.empty() && i + 1 < arguments.size() &&
                       !arguments[i + 1].empty() && arguments[i + 1][0] != '-') {
                options.shm_path = std::string(arguments[++i]);
            }
            // An explicit empty path is refused; a missing one stays unset so that run_now_shm
            // gets null and picks the default.
            if (options.shm_path && options.shm_path->empty()) fail("--shm= needs a path");
        } else if (!word.empty() && word[0] == '-') {
            fail("unknown option " + std::string(word));
        } else if (options.command.empty()) {
            options.command = std::string(word);
        } else {
            fail("unexpected argument " + std::string(word));
        }
    }
    // These checks run after the loop, so the order of words does not matter; each option is tied
    // to the one command that uses it.
    if (options.command.empty()) fail("no command given");
    if (options.command != "status" && options.command != "now" && options.command != "wait-live" &&
        options.command != "reset-state")
        fail("unknown command " + options.command);
    if (options.json && options.command != "now") fail("--json goes with now only");
    if (options.shm && options.command != "now") fail("--shm goes with now only");
    if (options.shm && options.json) fail("--json does not go with --shm");
    if (options.timeout && options.command != "wait-live")
        fail("--timeout goes with wait-live only");
    return options;
}

// Space and the C0 characters tab through carriage return, the isspace set of the C locale,
// without depending on the locale.
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A port as the daemon reads VORN_BIND_PORT: decimal, an optional plus, white space around.
std::optional<int> port_value(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // Example: " +8080\n" is trimmed to "+8080", then to "8080", giving 8080.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // More than five characters is refused before the loop, so value can't overflow an int: 99999
    // is the most it can reach before the range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Zero is refused: a port to connect to must be 1 to 65535.
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// A host name or address that can go into a URL as it is (IPv6 with or without brackets).
std::optional<std::string> host_value(std::string_view text) {
    // "[::1]" and "::1" both give "::1"; address_text adds the brackets back for the URL.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // 253 characters is the longest DNS name; any character outside letters, digits, ".", "-", "_"
    // and ":" is refused below, so no other byte reaches the URL.
    if (text.empty() || text.size() > 253) return std::nullopt;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_' || c == ':';
        if (!allowed) return std::nullopt;
    }
    return std::string(text);
}

// Each part by precedence: option, then environment, then default; a bad option or environment
// value fails rather than falling back. This runs for every command, reset-state and --shm
// included.
Address address_from(const Options& options) {
    Address address{kDefaultHost, kDefaultPort};
    const char* env_host = std::getenv("VORN_BIND_HOST");
    const char* env_port = std::getenv("VORN_BIND_PORT");
    // As for the daemon, an empty VORN_BIND_HOST counts as unset.
    if (options.host) {
        auto host = host_value(*options.host);
        if (!host)
            fail("--host is not a host name or address: \"" + printable(*options.host) + "\"");
        address.host = *host;
    } else if (env_host && *env_host != '\0') {
        auto host = host_value(env_host);
        if (!host)
            fail("VORN_BIND_HOST is not a host name or address: \"" + printable(env_host) +
                 "\" (give --host)");
        address.host = *host;
    }
    if (options.port) {
        auto port = port_value(*options.port);
        if (!port) fail("--port is not a port (1-65535): \"" + printable(*options.port) + "\"");
        address.port = *port;
    } else if (env_port) {
        auto port = port_value(env_port);
        if (!port)
            fail("VORN_BIND_PORT is not a port to connect to (1-65535): \"" + printable(env_port) +
                 "\" (give --port)");
        address.port = *port;
    }
    return address;
}

double timeout_from(const Options& options) {
    if (!options.timeout) return kDefaultWaitSec;
    const std::string& text = *options.timeout;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Only decimal digits and dots pass, so "-1", "1e3" and "inf" are refused whatever strtod
    // makes of them; "0" is allowed and makes wait-live ask once.
    bool digits_only = text.find_first_not_of("0123456789.") == std::string::npos;
    // end must reach the terminator, which refuses text such as "1.2.3" that passes the character
    // check but is not one number.
    if (text.empty() || !digits_only || *end != '\0' || !std::isfinite(value) || value > 1e7)
        fail("--timeout is not a number of seconds (0 to 10000000): \"" + printable(text) + "\"");
    return value;
}

// Used for --help and --version; a failed flush becomes exit status kExitUnreachable.
int write_out(const char* text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "vornctl: cannot write to standard output\n");
        return kExitUnreachable;
    }
    return kExitOk;
}

}  // namespace
}  // namespace vornctl

int main(int argc, char** argv) {
    using namespace vornctl;
    // Skips argv[0]; with argc 0 the range is empty instead of starting past the end.
    std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    for (std::string_view word : arguments) {
        // Scanned before parsing, so --help or --version anywhere, even where an option's value
        // would go, wins over any usage error.
        if (word == "--help" || word == "-h") return write_out(kUsage);
        if (word == "--version")
            return write_out((std::string("vornctl ") + vornd::kDaemonVersion + "\n").c_str());
    }
    Options options;
    Address address;
    double timeout_sec = 0;
    try {
        options = parse_arguments(arguments);
        address = address_from(options);
        timeout_sec = timeout_from(options);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "vornctl: %s\n(vornctl --help shows the usage)\n",
                     error.message.c_str());
        return kExitUsage;
    }
    // reset-state and --shm need no HTTP, so both return before init_http.
    if (options.command == "reset-state") {
        // As the daemon reads it.
        const char* cache_file = std::getenv("VORN_CACHE_FILE");
        return run_reset_state(cache_file ? cache_file : "vorn_cache.json");
    }
    if (options.shm) return run_now_shm(options.shm_path ? options.shm_path->c_str() : nullptr);
    init_http();
    if (options.command == "status") return run_status(address);
    if (options.command == "now") return run_now(address, options.json);
    // Any other command has passed parse_arguments' check, so only wait-live is left here.
    return run_wait_live(address, timeout_sec);
}
