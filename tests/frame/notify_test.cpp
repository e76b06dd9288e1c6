// The notify protocol is silent without a notify socket.
#include <cstdlib>

#include <gtest/gtest.h>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

TEST(Notify, SilentWithoutNotifySocket) {
    // getenv's pointer may be invalidated by the setenv and unsetenv calls below, so the value is
    // copied now, to be restored at the end.
    const char* saved = std::getenv("NOTIFY_SOCKET");
    std::string kept = saved ? saved : "";
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "400000", 1);
    EXPECT_FALSE(notify_enabled());
    EXPECT_EQ(watchdog_interval_usec(), 0u) << "a watchdog with nowhere to ping";
    ::setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_FALSE(notify_enabled()) << "an empty NOTIFY_SOCKET names no socket";
    ::unsetenv("WATCHDOG_USEC");
    // Restores NOTIFY_SOCKET as it was on entry, or its absence, so later tests in the same
    // process see the environment unchanged.
    if (saved)
        ::setenv("NOTIFY_SOCKET", kept.c_str(), 1);
    else
        ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace vornd
