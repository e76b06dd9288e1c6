// Puts _state back to its initial values between tests, except the cache generation: the cache
// writer remembers the newest generation it wrote and skips older ones, so the generation must
// keep rising across tests for every test's saves to reach the file.
#pragma once

#include "vornd/frame/frame.h"

namespace vornd::testing {

inline void fresh_state_unlocked() {
    uint64_t generation = _state.cache_generation;
    reset_state_unlocked();
    _state.cache_generation = generation;
}

}  // namespace vornd::testing
