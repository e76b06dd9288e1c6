// The stand-in's command line: its options, and the help that lists them with the control API.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "standin.h"

namespace standin {
namespace {

// The full help, printed by parse_options for --help or -h; besides the options it spells out the
// control server's API and its limits, which the control code checks on its own, so a change to
// either side needs the text changed with it.
constexpr const char* kHelp =
    "usage: vorn-standin [--port N] [--control-port N] [--cert FILE --key FILE]\n"
    "                    [--api-key KEY] [--offset SEC] [--rate-error PPM]\n"
    "                    [--port-file FILE]\n"
    "\n"
    "A stand-in for the vorn time service, for tests and scripts/run. GET /time answers a\n"
    "reading; scripted faults and settings come in through a control server on its own port.\n"
    "The true vorn time starts at UTC + offset and then runs on the monotonic clock at\n"
    "1 + rate_error * 1e-6 seconds per second; a reading carries it as of the instant the\n"
    "reading is stamped, which each request's path delays set (see POST /config).\n"
    "\n"
    "  --port N           port of the time service on 127.0.0.1 (0: a free one) [0]\n"
    "  --control-port N   port of the control server on 127.0.0.1 (0: a free one) [0]\n"
    "  --cert FILE        server certificate chain (PEM): serve /time over HTTPS\n"
    "  --key FILE         its private key (PEM); goes with --cert [plain HTTP without both]\n"
    "  --api-key KEY      the x-api-key to require [none: every request is authorized]\n"
    "  --offset SEC       vorn time minus UTC, seconds [0]\n"
    "  --rate-error PPM   rate error of vorn time against the monotonic clock, ppm [0]\n"
    "  --port-file FILE   write \"PORT CONTROL_PORT\\n\" there once both servers listen\n"
    "  --help             print this text and exit\n"
    "\n"
    "Control API (plain HTTP on the control port):\n"
    "  POST /faults    queue a fault for the next /time requests: {\"status\", \"body\",\n"
    "                  \"body_bytes\", \"garbage\", \"delay_sec\", \"drop\", \"reset_mid_body\",\n"
    "                  \"hang\", \"count\" (-1: for ever)}\n"
    "  DELETE /faults  clear the queue\n"
    "  POST /config    any of these members, all checked before any takes effect (400):\n"
    "                  offset_sec      vorn - UTC; a new value steps vorn time by the change\n"
    "                  step_sec        step vorn time by this much now (either sign)\n"
    "                  rate_error_ppm  the rate from now on, with no jump (above -1000000)\n"
    "                  delay_in_ms     wait after a request is read, before the stamp [0]\n"
    "                  delay_out_ms    wait after the stamp, before the answer [0]\n"
    "                  jitter_in_ms    up to this much more on the way in, uniform [0]\n"
    "                  jitter_out_ms   up to this much more on the way out, uniform [0]\n"
    "                  padding_bytes   a \"padding\" member of this many bytes per reading\n"
    "                  (delays and jitters: 0 to 3600000)\n"
    "  GET /model      the true vorn time: {\"mono\", \"vorn\", \"rate\", ...}: at monotonic\n"
    "                  instant x (seconds) vorn time is vorn + (x - mono) * rate (epoch\n"
    "                  seconds) until the next change; also rate_error_ppm, offset_sec, the\n"
    "                  delays, mono_now and vorn_now, and segments: every piece so far\n"
    "  GET /stats      requests seen, authorized, faults queued, offset\n";

// Every command-line error ends here: the reason and a short usage go to standard error, and the
// process exits with status 2, apart from main's 1 for a start-up failure.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "vorn-standin: " << why << "\n"
              << "usage: vorn-standin [--port N] [--control-port N] [--cert FILE --key FILE]\n"
              << "                    [--api-key KEY] [--offset SEC] [--rate-error PPM]\n"
              << "                    [--port-file FILE]\n";
    // Because exit never returns, port_value and double_value reach their return statements only
    // on good input.
    std::exit(2);
}

// Takes decimal 0 to 65535 with nothing after the digits: "8080" gives 8080, while "8080x",
// "70000", "-1" or "" stop the program. strtol skips leading whitespace, so " 80" passes. A value
// of 0 asks the system for a free port.
unsigned short port_value(const std::string& text) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) usage("bad port: " + text);
    return static_cast<unsigned short>(value);
}

// strtod also reads exponents, "inf" and "nan". The isfinite test rejects the last two and
// overflow such as "1e999", so "--offset 1e3" gives 1000 seconds but "--offset nan" exits with
// status 2.
double double_value(const std::string& name, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value)) usage("bad " + name + ": " + text);
    return value;
}

}  // namespace

// Options are read as name and value pairs, left to right, and a repeated option keeps its last
// value. Any bad pair seen before --help exits first: "--port x --help" stops with status 2, and
// "--port --help" takes --help as the port.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::cout << kHelp << std::flush;
            // Exits with status 1 when writing the help to standard output failed.
            std::exit(std::cout ? 0 : 1);
        }
        // Every option except --help takes a value, so a name at the end with nothing after it is
        // an error rather than ignored.
        if (i + 1 >= argc) usage("missing value for " + name);
        std::string value = argv[++i];
        if (name == "--port")
            options.port = port_value(value);
        else if (name == "--control-port")
            options.control_port = port_value(value);
        else if (name == "--cert")
            options.cert_file = value;
        else if (name == "--key")
            options.key_file = value;
        else if (name == "--api-key")
            options.api_key = value;
        else if (name == "--offset")
            options.offset_sec = double_value(name, value);
        else if (name == "--rate-error")
            options.rate_error_ppm = double_value(name, value);
        else if (name == "--port-file")
            options.port_file = value;
        else
            usage("unknown option " + name);
    }
    // Checked after the loop, so it applies to the final value. At -1000000 ppm, rate_of gives a
    // rate of 0 and vorn time would stand still; below that it would run backwards.
    if (options.rate_error_ppm <= -1e6) usage("--rate-error must be above -1000000");
    // Either both files or neither. main treats an empty cert_file as plain HTTP, so a key without
    // a certificate would otherwise be silently ignored.
    if (options.cert_file.empty() != options.key_file.empty()) {
        usage("--cert and --key go together");
    }
    return options;
}

}  // namespace standin
