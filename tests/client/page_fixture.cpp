/*
 * Supplies the pieces the client tests share. SetUp makes a private temporary folder per test and
 * resets the client's process-wide state through vorn_reset_high_water and vorn_forget_paths.
 * TearDown deletes the folder with everything in it. write_live_page puts a page built by
 * live_members into that folder, mapped for later updates.
 */
#include "page_fixture.h"

#include <cstdlib>
#include <filesystem>

namespace vorn_client_test {

// Live and valid for an hour past mono, with UTC 37 s behind vorn, a floor 1 s below the anchor,
// and a 1 ms bound counted from mono.
vorn_page live_members(double mono, double anchor_vorn) {
    vorn_page page{};
    page.flags = VORN_PAGE_HAS_MODEL | VORN_PAGE_HAS_FLOOR | VORN_PAGE_HAS_BOUND;
    page.mode = VORN_PAGE_LIVE;
    page.quota_grade = VORN_PAGE_QUOTA_OK;
    page.valid_until_mono = mono + 3600.0;
    page.live_until_mono = mono + 3600.0;
    page.anchor_mono = mono;
    page.anchor_vorn = anchor_vorn;
    page.anchor_utc = anchor_vorn - 37.0;
    page.floor_vorn = anchor_vorn - 1.0;
    page.bound_base_sec = 0.001;
    page.bound_since_mono = mono;
    page.published_mono = mono;
    return page;
}

long double vorn_ns(const vorn_time& time) {
    return static_cast<long double>(time.vorn_sec) * 1e9L + time.vorn_nsec;
}

long double utc_ns(const vorn_time& time) {
    return static_cast<long double>(time.utc_sec) * 1e9L + time.utc_nsec;
}

void PageFolder::SetUp() {
    char name[] = "/tmp/vorn-client-test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    vorn_reset_high_water();
    vorn_forget_paths();
}

void PageFolder::TearDown() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(folder_, ignored);
}

void* PageFolder::write_live_page(const std::string& name, double anchor_vorn) {
    vorn_page members = live_members(vorn_test_mono_now(), anchor_vorn);
    void* mapped = nullptr;
    EXPECT_EQ(vorn_test_page_create(path(name).c_str(), &members, &mapped), 0);
    return mapped;
}

}  // namespace vorn_client_test
