// Time keeping's internals: shared by its own files, and open to the tests. No other subsystem
// includes this header.
#pragma once

#include <cstdint>
#include <string>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

// The offset form of utcnow_iso for an instant given in microseconds since the epoch
// (timestamps.cpp).
std::string iso_offset_from_micros(int64_t micros);

// The largest upstream reading, in the file text form, that the model takes (model.cpp): the
// cache file that carries it (with room for the snapshot's other members) must stay within what
// a start-up reads back. The text form can be four times the body's size (1e15 is written
// 1000000000000000.0).
constexpr size_t kMaxReadingTextBytes = kMaxFileBytes - 256 * 1024;
// Stores reading as `cache`, its file text rendered once here (model.cpp).
void set_cache_reading_unlocked(Json reading);

// Writes the cache file from a snapshot taken now; a failure is recorded in last_error
// (cache_file.cpp). Only the cache writer calls it, so writes never interleave and never go back
// to an older snapshot. The file it replaced is left in *replaced (when there was one) for the
// writer to discard.
void write_cache_snapshot(std::string* replaced);

// ---- Cache file and its writer (cache_file.cpp, cache_writer.cpp) ----------------------------

// The cache file's snapshot object, its eleven members in order.
Json build_cache_snapshot_unlocked();
// Writes the synced copy from a snapshot taken now, synced file and folder; a failure is
// recorded in last_error.
void write_synced_cache_copy();
// Ends the synced copy's thread (start_synced_cache_copy) once its step under way is done, so
// that a test can start it afresh.
void stop_synced_cache_copy();

// Seeds the model from a parsed cache file (or a bare upstream reading). Returns false with a
// description in *error on a payload that can't be applied, and then changes nothing.
bool seed_from_payload_unlocked(const Json& payload, std::string* error);

}  // namespace vornd
