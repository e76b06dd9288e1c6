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

}  // namespace vornd::testing
