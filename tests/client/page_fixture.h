// What the client library's tests share: a temporary folder per test and a live-looking page.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client_internal.h"
#include "page_writer.h"

namespace vorn_client_test {

// A model as the daemon publishes it when live, anchored at monotonic instant mono, renewed
// an hour ahead.
vorn_page live_members(double mono, double anchor_vorn = 1.7e9);

// vorn sec.nsec as one number of nanoseconds (long double holds it to the nanosecond).
long double vorn_ns(const vorn_time& time);
long double utc_ns(const vorn_time& time);

// A temporary folder of the test's own, removed with all it holds; the process-wide high-water
// mark starts over, off until a handle reads a second path.
class PageFolder : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    // A live page at path("page"), mapped read-write for updates.
    void* write_live_page(const std::string& name = "page", double anchor_vorn = 1.7e9);

    std::string folder_;
};

}  // namespace vorn_client_test
