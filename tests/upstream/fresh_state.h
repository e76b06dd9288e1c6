// Puts _state back to its initial values between tests.
#pragma once

#include "vornd/frame/frame.h"

namespace vornd::testing {

inline void fresh_state_unlocked() {
    reset_state_unlocked();
}

}  // namespace vornd::testing
