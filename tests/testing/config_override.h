// The settings a test runs with. The daemon sees them read-only (config); a test changes them
// only through a ConfigOverride, which puts the settings it found back when it ends, so that no
// test's settings leak into the next.
#pragma once

#include <utility>

#include "vornd/frame/frame.h"

namespace vornd::testing {

struct ConfigOverride {
    ConfigOverride() : saved(config) {}
    ~ConfigOverride() { install_config(saved); }
    ConfigOverride(const ConfigOverride&) = delete;
    ConfigOverride& operator=(const ConfigOverride&) = delete;

    // Sets one field, for example set(&Config::REQUESTS_LIMIT, 5).
    template <typename Field, typename Value>
    void set(Field Config::*field, Value&& value) {
        Config changed = config;
        changed.*field = std::forward<Value>(value);
        install_config(std::move(changed));
    }
    // Puts whole settings in place (read by read_config, say).
    void use(Config settings) { install_config(std::move(settings)); }

    Config saved;
};

// Paces apart from one another, so that a test can tell which one the daemon chose: 30 s with an
// active client, 120 s idle, 10 s in holdover; a client counts as active for 60 s after its /now.
inline void use_distinct_paces(ConfigOverride& settings) {
    settings.set(&Config::ACTIVE_REFRESH_SEC, 30.0);
    settings.set(&Config::IDLE_REFRESH_SEC, 120.0);
    settings.set(&Config::HOLDOVER_RETRY_SEC, 10.0);
    settings.set(&Config::IDLE_AFTER_SEC, 60.0);
}

// The settings the local answers are checked with: the distinct paces, a slew of a quarter
// second per second and no monthly limit.
inline void use_answer_settings(ConfigOverride& settings) {
    use_distinct_paces(settings);
    settings.set(&Config::MAX_SLEW_RATE, 0.25);
    settings.set(&Config::REQUESTS_LIMIT, 0);
}

}  // namespace vornd::testing
