// Pacing of large answers to what the reader has taken: a reader that stops reading holds a
// small part of its answer in the kernel's buffers, however large its receive window, instead
// of the whole window at both ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vornd {

// Answers from this size on are paced; smaller ones go out in one write.
constexpr size_t kPacedAnswerBytes = 64 * 1024;
// What a reader may hold unread, with what is on its way to it. A reader starts with the
// smallest budget, a small share of kernel memory for one that never reads; a reader that
// takes half its budget while paused shows that it keeps up, and its budget doubles, up to the
// widest: fewer pauses for a fast reader, no more held than its window would hold anyway.
constexpr uint32_t kSmallestBudgetBytes = 16 * 1024;
constexpr uint32_t kWidestBudgetBytes = 128 * 1024;

// What the kernel knows of a connection's way to its peer.
struct PeerWindow {
    bool known = false;         // false where the kernel does not tell: nothing is paced then
    uint32_t window_bytes = 0;  // the receive window the peer advertised last
    uint32_t queued_bytes = 0;  // in the send queue: not yet acknowledged, or not yet sent
};

// One answer's pacing.
struct Pacing {
    // The widest window the peer has advertised: what it advertises when it holds nothing
    // unread, so that the difference to its window now is what it holds.
    uint32_t widest_window_bytes = 0;
    uint32_t budget_bytes = kSmallestBudgetBytes;  // what the reader may hold now
    bool paused = false;                           // the reader held its budget when last asked
    std::chrono::microseconds probe_delay{0};      // the last wait before a probe; 0: none yet
};

// What the kernel tells of the connection on socket_fd.
PeerWindow peer_window(int socket_fd);

// How many bytes of the answer may go to the kernel now: as many as keep what the reader holds
// unread and what is on its way to it within its budget (SIZE_MAX when the kernel does not
// tell). 0: the reader holds its budget, and pauses; when probing (after a wait), 1.
size_t paced_bytes(Pacing* pacing, const PeerWindow& peer, bool probing = false);

// The wait before the next probe of a reader that holds its budget. A Linux reader announces
// that it has read only once its window has about doubled, which a reader holding a small
// budget of a wide window never sees; a byte sent after the wait draws an acknowledgement that
// carries its window as it is. The wait doubles while the reader reads nothing, up to
// kLongestProbeDelay, and starts over once it reads.
std::chrono::microseconds next_probe_delay(Pacing* pacing);
constexpr std::chrono::microseconds kFirstProbeDelay{100};
constexpr std::chrono::microseconds kLongestProbeDelay{1'000'000};

}  // namespace vornd
