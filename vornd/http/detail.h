// The local interface's internals: the pieces of the /now answer, open to the tests. No other
// subsystem includes this header.
#pragma once

#include <memory>
#include <string>

#include "vornd/http/http.h"

namespace vornd {

// GET /now's answer (now_route) in two parts, so that the reading's text is not copied per
// answer: the current vorn time and UTC as the answer's own text, and *members (set when the
// answer carries a time, which the cache file must then hold before it goes out), the reading's
// members that go in at kNowMembersAt of the own text. Marks the client active and wakes the
// refresher. *reserved (when given) tells whether
// the served time lies at or below the durably reserved floor, so that no save of its own is
// owed.
constexpr size_t kNowMembersAt = 1;
std::string now_answer_parts(bool* carries_time, std::shared_ptr<const std::string>* members,
                             bool* reserved = nullptr);

}  // namespace vornd
