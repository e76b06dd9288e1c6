// The local interface's internals: the pieces of the /now answer, open to the tests. No other
// subsystem includes this header.
#pragma once

#include <memory>
#include <string>

#include "vornd/http/http.h"

namespace vornd {

// GET /now: the current vorn time and UTC inside a copy of the last reading. Marks the client
// active, wakes the refresher, and saves the cache file before the answer goes out.
std::string now();
// The answer of now() without the save; *carries_time tells whether the cache file must be
// saved before it goes out (the listener then waits for the cache writer off its threads).
std::string now_answer(bool* carries_time);
// The answer of now_answer() in two parts, so that the reading's text is not copied per answer:
// the answer's own text, and *members (set when the answer carries a time), the reading's
// members that go in at kNowMembersAt of the own text. *reserved (when given) tells whether
// the served time lies at or below the durably reserved floor, so that no save of its own is
// owed.
constexpr size_t kNowMembersAt = 1;
std::string now_answer_parts(bool* carries_time, std::shared_ptr<const std::string>* members,
                             bool* reserved = nullptr);

}  // namespace vornd
