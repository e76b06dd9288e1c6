// The settings table (settings_table.cpp): every VORN_* setting once, with the Config field it
// fills, how its text reads, its default and its line in --help. read_config reads through it,
// --help lists it, and a test holds the README's and the man page's settings to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vornd/frame/frame.h"

namespace vornd {

// How a setting's text reads.
enum class SettingKind {
    text,       // any text, as given
    path,       // a file's name, as given; a relative one is taken from the working directory
    secret,     // a text that is never logged and is removed from the environment at start
    integer,    // a decimal integer (parse_int_setting)
    number,     // a decimal number (parse_double_setting)
    seconds,    // a number of seconds, read as a number
    flag,       // 0 or 1
    log_level,  // error, warning, info or debug
};

// The Config member a setting fills. An optional one is unset while its variable is.
using SettingField =
    std::variant<std::string Config::*, std::optional<std::string> Config::*, int64_t Config::*,
                 double Config::*, std::optional<double> Config::*, bool Config::*,
                 LogLevel Config::*>;

// Where the daemon holds a value when it uses it. read_config refuses no value for lying outside
// (start-up makes no range checks): the code that uses it raises a value below lowest to lowest,
// or, for the port, the listener refuses it.
struct SettingBounds {
    double lowest;
    double highest;
};

struct Setting {
    const char* name;  // the environment variable
    SettingKind kind;
    SettingField field;
    // The default, as the variable's own text would give it; nullptr: unset.
    const char* fallback;
    // A text kind only: a variable set to "" counts as unset, so the default holds.
    bool empty_is_unset;
    std::optional<SettingBounds> bounds;
    const char* help;  // one line in --help
};

// Every setting, in the order read_config reads them (the first unreadable one is reported).
std::span<const Setting> settings_table();
// The row of name, or nullptr.
const Setting* find_setting(std::string_view name);
// The default as --help and the docs show it: the fallback text, or "unset".
std::string_view setting_default_text(const Setting& setting);
// Every setting at its default.
Config default_config();

// The floors that uses of the settings raise values to (see SettingBounds): the slowest slew
// (VORN_MAX_SLEW_RATE, seconds per second), and the shortest reserve of the page and of /now's
// answers (VORN_SHM_RESERVE_SEC, VORN_FLOOR_RESERVATION_SEC above 0).
constexpr double kSlowestSlewRate = 1e-6;
constexpr double kShortestReserveSec = 0.01;

}  // namespace vornd
