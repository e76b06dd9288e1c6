// The counters behind /metrics.
#include "vornd/frame/frame.h"

namespace vornd {

Metrics _metrics;

void Histogram::observe(double seconds) {
    // Picks the first bucket whose bound is at least seconds (with bounds 0.1 and 1, a 0.5 s call
    // lands in bucket 1); a value past every bound lands at index std::size(kHistogramBounds).
    size_t bucket = 0;
    while (bucket < std::size(kHistogramBounds) && seconds > kHistogramBounds[bucket]) ++bucket;
    buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
    // Relaxed updates: a reader may see count, sum and buckets briefly disagree. On failure,
    // compare_exchange_weak reloads previous, so the loop retries until this addition lands.
    double previous = sum.load(std::memory_order_relaxed);
    while (!sum.compare_exchange_weak(previous, previous + seconds, std::memory_order_relaxed)) {
    }
}

void count_upstream_request(UpstreamOutcome outcome, double seconds) {
    // The outcome's enum value is the array index.
    _metrics.upstream_requests[static_cast<size_t>(outcome)].fetch_add(1,
                                                                       std::memory_order_relaxed);
    _metrics.upstream_duration.observe(seconds);
}

void count_cache_save(bool saved, double seconds) {
    (saved ? _metrics.cache_saves : _metrics.cache_save_errors)
        .fetch_add(1, std::memory_order_relaxed);
    _metrics.cache_save_duration.observe(seconds);
}

void count_usage_save(bool saved) {
    (saved ? _metrics.usage_saves : _metrics.usage_save_errors)
        .fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vornd
