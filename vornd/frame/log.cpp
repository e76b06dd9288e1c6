// The daemon's log: one line per event on stderr, in the form journald reads when it is there.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

std::atomic<LogLevel> threshold{LogLevel::info};

// sd-daemon(3) priorities: what journald makes of a "<N>" at the start of a line.
int journal_priority(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return 3;
        case LogLevel::warning:
            return 4;
        case LogLevel::info:
            return 6;
        case LogLevel::debug:
            return 7;
    }
    return 6;
}

// A message is one line of text: a line break in an error text (a hostile upstream's, say) must
// not start a line of its own, nor a priority prefix, and no other control character (a
// terminal's escape sequence, a NUL) reaches the reader: each shows as '?'.
void append_one_line(std::string& out, std::string_view text) {
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r')
            out += ' ';
        else if (byte < 0x20 || byte == 0x7f)
            out += '?';
        else
            out += c;
    }
}

}  // namespace

std::string log_stamp(int64_t wall_micros) {
    int64_t seconds = wall_micros / 1'000'000;
    int64_t micros = wall_micros % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        seconds -= 1;
    }
    time_t whole = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&whole, &parts) == nullptr) return "0000-00-00T00:00:00.000Z";
    char text[40];
    size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + used, sizeof text - used, ".%03dZ", static_cast<int>(micros / 1000));
    return text;
}

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return "error";
        case LogLevel::warning:
            return "warning";
        case LogLevel::info:
            return "info";
        case LogLevel::debug:
            return "debug";
    }
    return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
    for (LogLevel level : {LogLevel::error, LogLevel::warning, LogLevel::info, LogLevel::debug})
        if (text == log_level_name(level)) return level;
    return std::nullopt;
}

void set_log_threshold(LogLevel level) {
    threshold.store(level);
}

bool log_enabled(LogLevel level) {
    return static_cast<int>(level) <= static_cast<int>(threshold.load());
}

std::string log_line(LogLevel level, std::string_view text, bool journal, int64_t wall_micros) {
    std::string line;
    line.reserve(text.size() + 40);
    if (journal) {
        // journald stamps the line itself.
        line += '<';
        line += std::to_string(journal_priority(level));
        line += '>';
    } else {
        line += log_stamp(wall_micros);
        line += ' ';
        line += log_level_name(level);
        line += ": ";
    }
    append_one_line(line, text);
    line += '\n';
    return line;
}

void log_event(LogLevel level, std::string_view text) {
    if (!log_enabled(level)) return;
    const char* stream = std::getenv("JOURNAL_STREAM");
    bool journal = stream != nullptr && stream[0] != '\0';
    // Whoever wrote the text, no line shows a secret.
    std::string line =
        log_line(level, scrubbed_error_text(std::string(text)), journal, wall_now_micros());
    // The writer thread writes it; a full or closed stderr is no reason to stop serving.
    queue_log_line(std::move(line), journal);
}

std::optional<std::string> note_failure(FailureRun& run, std::string_view what,
                                        std::string_view error, double now_mono,
                                        std::string_view now_text) {
    run.last_error = std::string(error.substr(0, kMaxLoggedErrorBytes));
    if (run.failures++ == 0) {
        run.started_text = std::string(now_text);
        run.started_mono = now_mono;
        run.told_mono = now_mono;
        return std::string(what) + " failing: " + run.last_error;
    }
    if (now_mono - run.told_mono < kFailureSummaryIntervalSec) return std::nullopt;
    run.told_mono = now_mono;
    return std::string(what) + " still failing: " + run.last_error + ", " +
           std::to_string(run.failures) + " attempts since " + run.started_text;
}

std::optional<std::string> note_recovery(FailureRun& run, std::string_view what, double now_mono) {
    if (run.failures == 0) return std::nullopt;
    char lasted[32];
    std::snprintf(lasted, sizeof lasted, "%.0f", std::max(0.0, now_mono - run.started_mono));
    std::string text = std::string(what) + " recovered after " + std::to_string(run.failures) +
                       (run.failures == 1 ? " failed attempt" : " failed attempts") + " in " +
                       lasted + " s";
    run = FailureRun{};
    return text;
}

void log_failure(LoggedFailureRun& failures, std::string_view error) {
    std::optional<std::string> line;
    {
        std::lock_guard guard(failures.mutex);
        // Scrubbed before note_failure cuts it: a cut must not leave part of a secret behind.
        line = note_failure(failures.run, failures.what, scrubbed_error_text(std::string(error)),
                            monotonic_now(), log_stamp(wall_now_micros()));
    }
    if (line) log_event(failures.level, *line);
}

void log_recovery(LoggedFailureRun& failures) {
    std::optional<std::string> line;
    {
        std::lock_guard guard(failures.mutex);
        if (failures.run.failures == 0) return;  // the common case: nothing was failing
        line = note_recovery(failures.run, failures.what, monotonic_now());
    }
    if (line) log_event(LogLevel::info, *line);
}

}  // namespace vornd
