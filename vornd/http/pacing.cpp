// The arithmetic of pacing; what the kernel tells comes from peer_window.cpp.
#include "vornd/http/pacing.h"

#include <algorithm>
#include <cstdint>

namespace vornd {

size_t paced_bytes(Pacing* pacing, const PeerWindow& peer, bool probing) {
    if (!peer.known) return SIZE_MAX;
    pacing->widest_window_bytes = std::max(pacing->widest_window_bytes, peer.window_bytes);
    // Held is the reader's unread bytes plus the send queue, and the max above keeps the uint32_t
    // difference from wrapping. With widest 64K, window 60K and queued 8K, held is 12K, so a 16K
    // budget returns 4K.
    uint64_t held = uint64_t{pacing->widest_window_bytes - peer.window_bytes} + peer.queued_bytes;
    if (held >= pacing->budget_bytes) {
        pacing->paused = true;
        return probing ? 1 : 0;
    }
    // A paused reader that is now under half its budget gets it doubled: a 16K budget with 7K held
    // becomes 32K, capped at kWidestBudgetBytes.
    if (pacing->paused && held < pacing->budget_bytes / 2)
        pacing->budget_bytes = std::min(pacing->budget_bytes * 2, kWidestBudgetBytes);
    pacing->paused = false;
    pacing->probe_delay = std::chrono::microseconds(0);
    return pacing->budget_bytes - held;
}

std::chrono::microseconds next_probe_delay(Pacing* pacing) {
    // Waits run 100µs, 200, 400 and so on, capped at one second.
    pacing->probe_delay = pacing->probe_delay.count() == 0
                              ? kFirstProbeDelay
                              : std::min(pacing->probe_delay * 2, kLongestProbeDelay);
    return pacing->probe_delay;
}

}  // namespace vornd
