#include <gtest/gtest.h>

#include <cstdint>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

TEST(ConnectionCapTest, KeepsTheReserveOutOfReachOfConnections) {
    struct Case {
        uint64_t limit;
        int cap;
    };
    constexpr uint64_t reserve = kReservedDescriptors;
    const Case cases[] = {
        {1024, 1024 - kReservedDescriptors},
        {4096, 4096 - kReservedDescriptors},
        {4096 + reserve, 4096},  // just enough for the whole cap
        {1048576, 4096},
        {UINT64_MAX, 4096},  // no limit at all
        {reserve + 2, 2},
        // A limit that does not even cover the reserve still serves one client at a time.
        {reserve + 1, 1},
        {16, 1},
        {0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(connection_cap(c.limit, 4096), c.cap) << c.limit;
}

TEST(ConnectionCapTest, RaisingTheLimitLeavesTheSoftOneAtTheHardOne) {
    uint64_t limit = raise_descriptor_limit();
    EXPECT_GT(limit, 0u);
    EXPECT_EQ(raise_descriptor_limit(), limit);
}

}  // namespace
}  // namespace vornd
