// The page under a writer that never stops, read by processes and threads at once: every copy
// whole, no vorn time ever going back.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "page_fixture.h"
#include "vornd/timekeeping/detail.h"

namespace vorn_client_test {
namespace {

// Updates the page until killed, as the daemon does: each update a new model whose every member
// differs from the last one's, some of them a little behind the last (as a step of the model
// can be), with the floor raised to the highest time the members going out could have given.
// A pause after each update leaves readers on other processors room to copy the page at all (a
// writer that never pauses starves a sequence lock's readers).
[[noreturn]] void write_forever(void* mapped, int ready_fd) {
    vorn_page members = live_members(vorn_test_mono_now());
    vorn_test_page_update(mapped, &members);
    bool told = false;
    for (uint64_t n = 1;; ++n) {
        vorn_test_page_begin_update(mapped);
        double mono = vorn_test_mono_now();
        double given = vornd::highest_time_given(members, mono).value_or(0.0);
        members.anchor_mono = mono;
        members.anchor_vorn = 1.7e9 + mono + ((n % 3 == 0) ? -2e-6 : 0.0);
        members.anchor_utc = members.anchor_vorn - 37.0 - static_cast<double>(n % 7) * 1e-9;
        members.rate = static_cast<double>(n % 11) * 1e-7;
        members.floor_vorn = std::max(members.anchor_vorn - 1e-3, given);
        members.bound_base_sec = 1e-3 + static_cast<double>(n) * 1e-12;
        members.published_mono = mono;
        members.writer_pid = static_cast<uint32_t>(n);
        vorn_test_page_end_update(mapped, &members);
        // The page stands even at least three times as long as it was odd: under a sanitizer
        // the floor's arithmetic makes the odd stretch long, and readers must still get in.
        double written = vorn_test_mono_now();
        double until = written + std::max(5e-6, 3 * (written - mono));
        while (vorn_test_mono_now() < until) {
        }
        if (!told) {
            told = write(ready_fd, "r", 1) == 1;
            close(ready_fd);
        }
    }
}

// Reads until it has seen `updates` different sequences; exits 0 when every copy was whole and
// no time went back, else names the first fault.
[[noreturn]] void read_until(const std::string& page, uint64_t updates) {
    int fd = open(page.c_str(), O_RDONLY | O_CLOEXEC);
    void* words = mmap(nullptr, VORN_PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    vorn_client* client = nullptr;
    if (words == MAP_FAILED || vorn_client_open(page.c_str(), &client) != VORN_STATUS_OK) _exit(3);
    uint64_t last_sequence = 0, seen = 0;
    long double last_vorn = 0;
    while (seen < updates) {
        vorn_page copy;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (vorn_read_page(words, &copy, &now) != VORN_STATUS_OK) _exit(4);
        if (vorn_page_checksum(&copy) != copy.checksum) {
            std::fprintf(stderr, "a torn copy at sequence %llu\n",
                         static_cast<unsigned long long>(copy.sequence));
            _exit(1);
        }
        if (copy.sequence != last_sequence) ++seen;
        last_sequence = copy.sequence;
        vorn_time time{};
        if (vorn_client_now(client, &time) != VORN_STATUS_OK) _exit(5);
        if (vorn_ns(time) < last_vorn) {
            std::fprintf(stderr, "the vorn time went back by %Lg ns\n", last_vorn - vorn_ns(time));
            _exit(2);
        }
        last_vorn = vorn_ns(time);
    }
    vorn_client_close(client);
    _exit(0);
}

TEST_F(PageFolder, ReadersUnderAWriterSeeWholeCopiesAndNoStepBack) {
    void* mapped = write_live_page();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);  // what gtest has written goes out once, not once per child too
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        write_forever(mapped, ready[1]);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer started";
    close(ready[0]);
    std::vector<pid_t> readers;
    for (int i = 0; i < 3; ++i) {
        pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) read_until(path("page"), 2000);
        readers.push_back(reader);
    }
    for (pid_t reader : readers) {
        int status = 0;
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        EXPECT_TRUE(WIFEXITED(status)) << "a reader crashed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: torn copy, 2: time went back, other: no time";
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    vorn_test_page_unmap(mapped);
}

// Threads on two pages, one 5 s behind the other: a call never returns less than any call that
// finished before it began, whichever thread made it, and the page behind is held at the mark
// with its vorn - UTC kept.
TEST_F(PageFolder, HighWaterAcrossThreadsAndHandles) {
    void* ahead = write_live_page("ahead", 1.7e9 + 5.0);
    void* behind = write_live_page("behind", 1.7e9);
    vorn_client* clients[2] = {nullptr, nullptr};
    ASSERT_EQ(vorn_client_open(path("ahead").c_str(), &clients[0]), VORN_STATUS_OK);
    ASSERT_EQ(vorn_client_open(path("behind").c_str(), &clients[1]), VORN_STATUS_OK);

    vorn_time first{};
    ASSERT_EQ(vorn_client_now(clients[0], &first), VORN_STATUS_OK);
    vorn_time held{};
    ASSERT_EQ(vorn_client_now(clients[1], &held), VORN_STATUS_OK);
    EXPECT_GE(vorn_ns(held), vorn_ns(first)) << "the page behind is held up";
    EXPECT_EQ(vorn_ns(held) - utc_ns(held), 37e9L) << "UTC moved with it";

    std::atomic<int64_t> finished_highest{0};  // vorn ns of the highest return so far, less 1.7e18
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            vorn_client* client = clients[i % 2];
            for (int n = 0; n < 20000; ++n) {
                int64_t before = finished_highest.load();
                vorn_time time{};
                if (vorn_client_now(client, &time) != VORN_STATUS_OK) {
                    ++faults;
                    continue;
                }
                auto got = static_cast<int64_t>(vorn_ns(time) - 1.7e18L);
                if (got < before) ++faults;
                int64_t seen = finished_highest.load();
                while (seen < got && !finished_highest.compare_exchange_weak(seen, got)) {
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);
    vorn_client_close(clients[0]);
    vorn_client_close(clients[1]);
    vorn_test_page_unmap(ahead);
    vorn_test_page_unmap(behind);
}

// Calls on one path keep no mark, so the mark must start from what the first path gave once a
// second path is read: here 5 s behind, opened after the first handle closed.
TEST_F(PageFolder, ASecondPathStartsFromWhatTheFirstGave) {
    void* ahead = write_live_page("ahead", 1.7e9 + 5.0);
    void* behind = write_live_page("behind", 1.7e9);
    vorn_client* client = nullptr;
    ASSERT_EQ(vorn_client_open(path("ahead").c_str(), &client), VORN_STATUS_OK);
    vorn_time given{};
    ASSERT_EQ(vorn_client_now(client, &given), VORN_STATUS_OK);
    vorn_client_close(client);
    ASSERT_EQ(vorn_client_open(path("behind").c_str(), &client), VORN_STATUS_OK);
    vorn_time later{};
    ASSERT_EQ(vorn_client_now(client, &later), VORN_STATUS_OK);
    EXPECT_GE(vorn_ns(later), vorn_ns(given));
    vorn_client_close(client);
    vorn_test_page_unmap(ahead);
    vorn_test_page_unmap(behind);
}

// What the first path gave must reach the mark when a second path is read, however the first
// page stands by then: changed to a slew that runs backwards and not read since (its floor holds
// what the page before gave), or left mid-write by a writer killed there. The second page is 5 s
// behind the first.
TEST_F(PageFolder, ASecondPathStartsFromWhatTheFirstGaveHoweverItsPageStands) {
    enum class Then { runs_backwards, left_mid_write };
    for (Then then : {Then::runs_backwards, Then::left_mid_write}) {
        SCOPED_TRACE(then == Then::runs_backwards ? "runs backwards" : "left mid-write");
        vorn_reset_high_water();
        vorn_forget_paths();
        void* ahead = write_live_page("ahead", 1.7e9 + 5.0);
        void* behind = write_live_page("behind", 1.7e9);
        vorn_client* first = nullptr;
        ASSERT_EQ(vorn_client_open(path("ahead").c_str(), &first), VORN_STATUS_OK);
        vorn_time given{};
        ASSERT_EQ(vorn_client_now(first, &given), VORN_STATUS_OK);
        if (then == Then::runs_backwards) {
            // The daemon's next members: a steep slew back from a floor at the time given.
            double mono = vorn_test_mono_now();
            vorn_page members = live_members(mono, 1.7e9);
            members.flags |= VORN_PAGE_HAS_SLEW;
            members.slew_start_mono = mono;
            members.slew_end_mono = mono + 10.0;
            members.slew_rate = -2.0;
            members.slew_total = -20.0;
            members.floor_vorn = static_cast<double>(vorn_ns(given) * 1e-9L) + 1e-6;
            vorn_test_page_update(ahead, &members);
        } else {
            vorn_test_page_begin_update(ahead);
        }
        vorn_client* second = nullptr;
        ASSERT_EQ(vorn_client_open(path("behind").c_str(), &second), VORN_STATUS_OK);
        vorn_time later{};
        ASSERT_EQ(vorn_client_now(second, &later), VORN_STATUS_OK);
        EXPECT_GE(vorn_ns(later), vorn_ns(given))
            << "behind by " << vorn_ns(given) - vorn_ns(later);
        vorn_client_close(second);
        vorn_client_close(first);
        vorn_test_page_unmap(ahead);
        vorn_test_page_unmap(behind);
    }
}

// A relative path names the file in the folder of the moment it is opened: a later change of
// folder neither makes another daemon's page at the same name count as the same path (no mark),
// nor lets a handle switch to it when its own page expires.
TEST_F(PageFolder, ARelativePathKeepsTheFolderItWasOpenedIn) {
    std::filesystem::create_directory(path("one"));
    std::filesystem::create_directory(path("two"));
    void* ahead = write_live_page("one/page", 1.7e9 + 5.0);
    void* behind = write_live_page("two/page", 1.7e9);
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(path("one"));
    vorn_client* first = nullptr;
    ASSERT_EQ(vorn_client_open("page", &first), VORN_STATUS_OK);
    vorn_time given{};
    ASSERT_EQ(vorn_client_now(first, &given), VORN_STATUS_OK);
    std::filesystem::current_path(path("two"));

    vorn_client* second = nullptr;
    ASSERT_EQ(vorn_client_open("page", &second), VORN_STATUS_OK);
    vorn_time later{};
    ASSERT_EQ(vorn_client_now(second, &later), VORN_STATUS_OK);
    EXPECT_GE(vorn_ns(later), vorn_ns(given)) << "another daemon's page: the mark holds it";

    // The first page stops (its daemon exited): its handle has no time, not the other page's.
    vorn_page stopped = live_members(vorn_test_mono_now() - 10.0, 1.7e9 + 5.0);
    stopped.valid_until_mono = vorn_test_mono_now() - 1.0;
    vorn_test_page_update(ahead, &stopped);
    vorn_time none{};
    EXPECT_EQ(vorn_client_now(first, &none), VORN_STATUS_EXPIRED);

    std::filesystem::current_path(cwd);
    vorn_client_close(second);
    vorn_client_close(first);
    vorn_test_page_unmap(ahead);
    vorn_test_page_unmap(behind);
}

// A daemon killed under a handle leaves its page good until its limit, and the restarted daemon
// renames a fresh page into place at once, from its reserved floor (above what the old page
// gives up to its limit). A handle opened then reads the fresh page while the first one still
// reads the old: two pages, as with two paths, and the mark holds the old one's calls.
TEST_F(PageFolder, AHandleOnTheDeadDaemonsPageIsHeldAfterOneOnTheFreshPage) {
    double mono = vorn_test_mono_now();
    vorn_page old_members = live_members(mono, 1.7e9);
    old_members.valid_until_mono = mono + 30.0;
    void* old_page = nullptr;
    ASSERT_EQ(vorn_test_page_create(path("page").c_str(), &old_members, &old_page), 0);
    vorn_client* first = nullptr;
    ASSERT_EQ(vorn_client_open(path("page").c_str(), &first), VORN_STATUS_OK);
    vorn_time before{};
    ASSERT_EQ(vorn_client_now(first, &before), VORN_STATUS_OK);

    vorn_page fresh_members = live_members(vorn_test_mono_now(), 1.7e9);
    fresh_members.floor_vorn = 1.7e9 + 30.0 + 1e-6;  // the reserved floor
    void* fresh_page = nullptr;
    ASSERT_EQ(vorn_test_page_create(path("page").c_str(), &fresh_members, &fresh_page), 0);
    vorn_client* second = nullptr;
    ASSERT_EQ(vorn_client_open(path("page").c_str(), &second), VORN_STATUS_OK);
    vorn_time fresh{};
    ASSERT_EQ(vorn_client_now(second, &fresh), VORN_STATUS_OK);
    ASSERT_GE(vorn_ns(fresh), 1.7e18L + 30e9L) << "the fresh page";
    vorn_time later{};
    ASSERT_EQ(vorn_client_now(first, &later), VORN_STATUS_OK);
    EXPECT_GE(vorn_ns(later), vorn_ns(fresh)) << "behind by " << vorn_ns(fresh) - vorn_ns(later);
    EXPECT_EQ(vorn_ns(later) - utc_ns(later), 37e9L) << "UTC moved with it";

    vorn_client_close(second);
    vorn_client_close(first);
    vorn_test_page_unmap(fresh_page);
    vorn_test_page_unmap(old_page);
}

// A slew steeper than the clock, backwards (a VORN_MAX_SLEW_RATE above 1), runs the page's
// model back for its 10 s: the mark holds each call at the highest so far, UTC moved with it.
TEST_F(PageFolder, APageRunningBackwardsIsHeldAtTheMark) {
    double mono = vorn_test_mono_now();
    vorn_page members = live_members(mono);
    members.flags |= VORN_PAGE_HAS_SLEW;
    members.slew_start_mono = mono - 1.0;
    members.slew_end_mono = mono + 10.0;
    members.slew_rate = -2.0;
    members.slew_total = -22.0;
    members.floor_vorn = 0;
    members.flags &= ~VORN_PAGE_HAS_FLOOR;
    void* mapped = nullptr;
    ASSERT_EQ(vorn_test_page_create(path("page").c_str(), &members, &mapped), 0);
    vorn_client* client = nullptr;
    ASSERT_EQ(vorn_client_open(path("page").c_str(), &client), VORN_STATUS_OK);
    vorn_time first{};
    ASSERT_EQ(vorn_client_now(client, &first), VORN_STATUS_OK);
    long double last = vorn_ns(first);
    for (int call = 0; call < 1000; ++call) {
        vorn_time time{};
        ASSERT_EQ(vorn_client_now(client, &time), VORN_STATUS_OK);
        ASSERT_GE(vorn_ns(time), last) << "call " << call;
        // The mark keeps 32 ns ticks: the first time rounded up to one.
        ASSERT_LT(vorn_ns(time) - vorn_ns(first), 32.0L) << "call " << call;
        ASSERT_EQ(vorn_ns(time) - utc_ns(time), 37e9L) << "call " << call;
        last = vorn_ns(time);
    }
    vorn_client_close(client);
    vorn_test_page_unmap(mapped);
}

// A mark rounded up from the range's last nanosecond (to its 32 ns tick) holds a later call at
// the range's last instant, not at its end.
TEST_F(PageFolder, HighWaterAtTheRangesEnd) {
    constexpr int64_t kEndSec = 253402300800;
    double mono = vorn_test_mono_now();
    vorn_page members = live_members(mono, static_cast<double>(kEndSec) - 1.0);
    members.anchor_mono = mono - 100.0;  // far past the end: held at its last nanosecond
    void* mapped = nullptr;
    ASSERT_EQ(vorn_test_page_create(path("page").c_str(), &members, &mapped), 0);
    vorn_client* client = nullptr;
    ASSERT_EQ(vorn_client_open(path("page").c_str(), &client), VORN_STATUS_OK);
    for (int call = 0; call < 2; ++call) {
        vorn_time time{};
        ASSERT_EQ(vorn_client_now(client, &time), VORN_STATUS_OK);
        EXPECT_EQ(time.vorn_sec, kEndSec - 1) << "call " << call;
        EXPECT_EQ(time.vorn_nsec, 999999999u) << "call " << call;
        EXPECT_LT(time.utc_sec, kEndSec) << "call " << call;
    }
    vorn_client_close(client);
    vorn_test_page_unmap(mapped);
}

}  // namespace
}  // namespace vorn_client_test
