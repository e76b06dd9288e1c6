// The log's lines written to a file of a test's own while a LogCapture lives, for the test to
// read what the daemon said; stderr again after.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd::testing {

struct LogCapture {
    explicit LogCapture(const TempDir& dir) : path(dir.path("log.txt")) {
        flush_log(10.0);  // what earlier tests queued goes to stderr
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        set_log_output(fd);
    }
    ~LogCapture() {
        flush_log(10.0);
        set_log_output(STDERR_FILENO);
        if (fd >= 0) ::close(fd);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, once the queue has gone out (on simulated time the wait may
    // pass faster than the writer writes: no bound but a generous one).
    std::string text() {
        EXPECT_TRUE(flush_log(3600.0));
        return read_file(path);
    }

    std::string path;
    int fd = -1;
};

}  // namespace vornd::testing
