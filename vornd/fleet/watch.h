// The fleet's watch, shared by its two files only: the stream and its view (fleet_watch.cpp),
// and how the view takes a change, from a read or from a message of the stream
// (watch_changes.cpp). The state is guarded by its own mutex, never taken under _lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vornd/fleet/detail.h"

namespace vornd {
namespace fleet_watch {

struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    FleetView view;
    int64_t revision = 0;  // etcd's revision that the view holds
    bool stop = false;
    bool suspect = false;
    std::thread thread;
};
extern Watch watch;

// The watch's failures, told as a run.
extern LoggedFailureRun watch_failures;

// The prefix of every key the watch follows.
std::string watched_prefix();
// Counts one change of the view and wakes whoever waits for one; watch.mutex held.
void publish_unlocked();
// Marks the view as following the stream, or as possibly missing changes.
void set_synced(bool synced);

// One change of a key under the prefix, from a read or an event: kv null when it was deleted.
// Parsed before the lock is taken: a refused reading logs.
void apply_key(const std::string& key, const Json* kv);

// How one stream went.
struct StreamOutcome {
    bool created = false;    // etcd made the watch
    bool compacted = false;  // the revision asked for is gone: a read catches up
    std::string error;       // why the messages stopped being usable
};
// One message of the stream; false ends the stream.
bool on_message(const Json& message, StreamOutcome* outcome);

}  // namespace fleet_watch
}  // namespace vornd
