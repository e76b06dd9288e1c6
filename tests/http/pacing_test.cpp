// Pacing of large answers: the budget a reader may hold, its growth for readers that keep up,
// the probe waits of a reader that reads nothing, and what the kernel tells of a connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "vornd/http/pacing.h"

namespace vornd {
namespace {

constexpr uint32_t kWindow = 128 * 1024;

PeerWindow peer(uint32_t window_bytes, uint32_t queued_bytes = 0) {
    return PeerWindow{true, window_bytes, queued_bytes};
}

TEST(PacedBytes, KeepWhatTheReaderHoldsWithinItsBudget) {
    struct Case {
        const char* what;
        uint32_t widest_before;  // the widest window seen by earlier calls; 0: none
        PeerWindow peer;
        size_t allowed;
    } cases[] = {
        {"a kernel that does not tell", 0, PeerWindow{}, SIZE_MAX},
        {"a reader that holds nothing", 0, peer(kWindow), kSmallestBudgetBytes},
        {"unacknowledged and unsent bytes count", 0, peer(kWindow, 10'000),
         kSmallestBudgetBytes - 10'000},
        {"a full send queue", 0, peer(kWindow, 50'000), 0},
        {"unread bytes count", kWindow, peer(kWindow - 10'000), kSmallestBudgetBytes - 10'000},
        {"both count", kWindow, peer(kWindow - 10'000, 6'384), 0},
        {"a reader past its budget", kWindow, peer(kWindow - 40'000, 5'000), 0},
        {"a wider window", kWindow, peer(2 * kWindow), kSmallestBudgetBytes},
        {"a tiny window, never touched", 0, peer(1'000), kSmallestBudgetBytes},
    };
    for (const Case& c : cases) {
        Pacing pacing;
        pacing.widest_window_bytes = c.widest_before;
        EXPECT_EQ(paced_bytes(&pacing, c.peer), c.allowed) << c.what;
    }
}

// The reader's side as the kernel shows it while an answer is paced: what it has been handed
// and what of that it has read.
struct Reader {
    Pacing pacing;
    uint32_t buffer_bytes = kWindow;  // the window it advertises holding nothing
    uint64_t handed_bytes = 0;
    uint64_t read_bytes = 0;

    PeerWindow seen() const {
        return peer(buffer_bytes - static_cast<uint32_t>(handed_bytes - read_bytes));
    }
    // Hands over what pacing allows; returns how much that was.
    size_t hand_over(bool probing = false) {
        size_t allowed = paced_bytes(&pacing, seen(), probing);
        handed_bytes += allowed;
        return allowed;
    }
    void read_all() { read_bytes = handed_bytes; }
};

TEST(PacedBytes, AReaderThatNeverReadsHoldsTheSmallestBudgetAndIsProbedLessAndLessOften) {
    Reader reader;
    EXPECT_EQ(reader.hand_over(), kSmallestBudgetBytes);
    std::chrono::microseconds previous{0};
    for (int probe = 0; probe < 30; ++probe) {
        EXPECT_EQ(reader.hand_over(), 0u);
        std::chrono::microseconds delay = next_probe_delay(&reader.pacing);
        EXPECT_GE(delay, previous);
        EXPECT_LE(delay, kLongestProbeDelay);
        previous = delay;
        EXPECT_EQ(reader.hand_over(true), 1u);
    }
    EXPECT_EQ(previous, kLongestProbeDelay);
    EXPECT_EQ(reader.pacing.budget_bytes, kSmallestBudgetBytes);
    EXPECT_LE(reader.handed_bytes, kSmallestBudgetBytes + 30);
}

TEST(PacedBytes, AReaderThatKeepsUpEarnsAWiderBudgetUpToTheWidest) {
    Reader reader;
    uint32_t budget = kSmallestBudgetBytes;
    for (int round = 0; round < 6; ++round) {
        EXPECT_EQ(reader.hand_over(), budget) << round;
        budget = std::min(2 * budget, kWidestBudgetBytes);
        EXPECT_EQ(reader.hand_over(), 0u);
        next_probe_delay(&reader.pacing);
        reader.read_all();
    }
    // A resume starts the probe waits over.
    EXPECT_GT(reader.hand_over(), 0u);
    EXPECT_EQ(next_probe_delay(&reader.pacing), kFirstProbeDelay);
}

TEST(PacedBytes, AReaderThatReadsLittleWhilePausedResumesWithoutAWiderBudget) {
    Reader reader;
    reader.hand_over();
    EXPECT_EQ(reader.hand_over(), 0u);
    reader.read_bytes += kSmallestBudgetBytes / 4;
    EXPECT_EQ(reader.hand_over(), kSmallestBudgetBytes / 4);
    EXPECT_EQ(reader.pacing.budget_bytes, kSmallestBudgetBytes);
    // Never paused: reading keeps the budget as it is.
    Reader steady;
    for (int round = 0; round < 10; ++round) {
        EXPECT_GT(steady.hand_over(), 0u);
        steady.read_bytes += (steady.handed_bytes - steady.read_bytes) / 2;
    }
    EXPECT_EQ(steady.pacing.budget_bytes, kSmallestBudgetBytes);
}

TEST(PeerWindow, KnownForATcpConnectionOnly) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);

    PeerWindow connected = peer_window(server);
    EXPECT_TRUE(connected.known);
    EXPECT_GT(connected.window_bytes, 0u);
    EXPECT_EQ(connected.queued_bytes, 0u);
    EXPECT_FALSE(peer_window(udp).known);
    EXPECT_FALSE(peer_window(pipe_ends[0]).known);
    EXPECT_FALSE(peer_window(-1).known);
    for (int fd : {listener, client, server, udp, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace vornd
