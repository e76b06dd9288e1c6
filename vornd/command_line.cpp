// The daemon's command line: --help and --version, and nothing else. Settings come from the
// environment only, so any other argument is a mistake, and a mistake must not start a daemon.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "vornd/daemon.h"
#include "vornd/frame/settings.h"

namespace vornd {
namespace {

// Assembles the help text from the fixed header, one line per entry of settings_table() with its
// help and the default from setting_default_text, then the credential names and the flags.
std::string usage_text() {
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
    // The column is the longest name plus 3: two leading spaces and at least one space before the
    // meaning. With names of 10 and 14 characters, the column is 17 and the shorter name's head
    // gets 5 spaces of padding.
    for (const Setting& setting : settings_table())
        column = std::max(column, std::strlen(setting.name) + 3);
    for (const Setting& setting : settings_table()) {
        std::string head = "  " + std::string(setting.name);
        // Only pads: every head is at most the column minus one long, so no name is cut.
        head.resize(column, ' ');
        text += head + setting.help + " [" + std::string(setting_default_text(setting)) + "]\n";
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
    // Flushes even after a short write, so a failure in either step, such as a closed or full
    // stdout, gives status 1.
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written) {
        std::fprintf(stderr, "vornd: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

}  // namespace

// Returns nullopt only when there are no arguments, which lets main start the daemon; every other
// path returns a status.
std::optional<int> answer_command_line(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    std::string_view first = argv[1];
    // A flag counts only as the sole argument, so "--help --version" falls through to the error.
    if (argc == 2 && (first == "--help" || first == "-h"))
        return print_and_exit_status(usage_text());
    if (argc == 2 && first == "--version")
        return print_and_exit_status(std::string("vornd ") + kDaemonVersion + "\n");
    // Names the first word that is not a known flag. When all of them are known, as in "--help
    // --help", the message names argv[1].
    std::string_view odd = first;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word != "--help" && word != "-h" && word != "--version") {
            odd = word;
            break;
        }
    }
    // %.*s with the view's size prints the word without relying on a terminating NUL.
    std::fprintf(stderr,
                 "vornd: unexpected argument \"%.*s\": vornd takes only --help or --version;\n"
                 "settings come from the environment (vornd --help lists them)\n",
                 static_cast<int>(odd.size()), odd.data());
    return 2;
}

}  // namespace vornd
