// GET /now as the listener serves it, for the unit tests: now_route()'s answer, its save (when it
// owes one) taken to its end or to its deadline as the listener does before sending, and the
// body put together from its parts.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "vornd/frame/frame.h"
#include "vornd/http/http.h"

namespace vornd::testing {

// The body as it goes out: the answer's own text with the shared part spliced in.
inline std::string body_of(const HttpAnswer& answer) {
    if (!answer.shared) return answer.body;
    return answer.body.substr(0, answer.shared_at) + *answer.shared +
           answer.body.substr(answer.shared_at);
}

// One /now served: the body, sent only once the cache file holds the served time (or the save's
// deadline passed and the answer gave up waiting for it).
inline std::string served_now() {
    HttpAnswer answer = now_route();
    if (answer.before_send) {
        struct Resumed {
            std::mutex mutex;
            std::condition_variable changed;
            bool done = false;
        };
        auto resumed = std::make_shared<Resumed>();
        answer.before_send([resumed] {
            {
                std::lock_guard guard(resumed->mutex);
                resumed->done = true;
            }
            resumed->changed.notify_all();
        });
        std::unique_lock guard(resumed->mutex);
        bool done =
            timed_wait(resumed->changed, guard, answer.wait_sec, [&] { return resumed->done; });
        guard.unlock();
        if (!done && answer.give_up) answer.give_up();
    }
    return body_of(answer);
}

}  // namespace vornd::testing
