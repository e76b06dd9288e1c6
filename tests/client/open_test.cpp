// Opening a page: the files that are not the daemon's page, each refused with its own status
// and no handle, whoever planted them; and the page's replacement by a restarted daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "page_fixture.h"

namespace vorn_client_test {
namespace {

// The bytes of a good page, for cases that spoil one part of it.
vorn_page good_page() {
    // Built from live_members at the current monotonic instant, so the page is live for an hour.
    // The checksum is computed after the header members are set, so whatever it covers already
    // holds their final values.
    vorn_page page = live_members(vorn_test_mono_now());
    page.magic = VORN_PAGE_MAGIC;
    page.layout_version = VORN_PAGE_LAYOUT_VERSION;
    page.size = VORN_PAGE_SIZE;
    page.checksum = vorn_page_checksum(&page);
    return page;
}

// The file is created as 0600 and given its mode by fchmod afterwards, because fchmod ignores the
// umask, which could otherwise strip the group- and other-write bits the hostile cases need.
void write_bytes(const std::string& path, const void* bytes, size_t size, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, size), static_cast<ssize_t>(size));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

void write_page(const std::string& path, const vorn_page& page, size_t size = sizeof(vorn_page),
                mode_t mode = 0644) {
    write_bytes(path, &page, size, mode);
}

// One file case: name labels a failure, make builds whatever sits at the path (or leaves nothing
// there), and status is what vorn_client_open must return for it.
struct Hostile {
    const char* name;
    std::function<void(const std::string& path)> make;
    vorn_status status;
};

// A missing file gives NO_PAGE. A wrong mode, file type or magic gives NOT_DAEMON_FILE. A file too
// short, or a header whose version or size member does not fit, gives WRONG_VERSION. So an empty
// file counts as a wrong version, while a page-length file of text counts as not the daemon's.
const Hostile kHostile[] = {
    {"a good page", [](const std::string& p) { write_page(p, good_page()); }, VORN_STATUS_OK},
    {"nothing there", [](const std::string&) {}, VORN_STATUS_NO_PAGE},
    {"group-writable", [](const std::string& p) { write_page(p, good_page(), 256, 0664); },
     VORN_STATUS_NOT_DAEMON_FILE},
    {"writable by others", [](const std::string& p) { write_page(p, good_page(), 256, 0646); },
     VORN_STATUS_NOT_DAEMON_FILE},
    {"a symlink to a good page",
     [](const std::string& p) {
         // The link's target is a good page with an acceptable mode, so the refusal comes from the
         // path being a symlink, not from what it points to.
         write_page(p + ".real", good_page());
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
     },
     VORN_STATUS_NOT_DAEMON_FILE},
    {"a FIFO (no writer: the open must not wait)",
     [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
     VORN_STATUS_NOT_DAEMON_FILE},
    {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
     VORN_STATUS_NOT_DAEMON_FILE},
    {"empty", [](const std::string& p) { write_bytes(p, "", 0); }, VORN_STATUS_WRONG_VERSION},
    {"shorter than the header", [](const std::string& p) { write_page(p, good_page(), 20); },
     VORN_STATUS_WRONG_VERSION},
    {"cut short after the header", [](const std::string& p) { write_page(p, good_page(), 100); },
     VORN_STATUS_WRONG_VERSION},
    {"a page's length of text",
     [](const std::string& p) { write_bytes(p, std::string(256, 'x').data(), 256); },
     VORN_STATUS_NOT_DAEMON_FILE},
    {"a wrong magic",
     [](const std::string& p) {
         vorn_page page = good_page();
         page.magic ^= 1;
         write_page(p, page);
     },
     VORN_STATUS_NOT_DAEMON_FILE},
    {"a newer layout version",
     [](const std::string& p) {
         vorn_page page = good_page();
         // A version one past the library's, with the magic intact, counts as a newer daemon's
         // page: WRONG_VERSION, not NOT_DAEMON_FILE.
         page.layout_version = VORN_PAGE_LAYOUT_VERSION + 1;
         write_page(p, page);
     },
     VORN_STATUS_WRONG_VERSION},
    {"layout version 0",
     [](const std::string& p) {
         vorn_page page = good_page();
         page.layout_version = 0;
         write_page(p, page);
     },
     VORN_STATUS_WRONG_VERSION},
    {"a size member smaller than the version's",
     [](const std::string& p) {
         vorn_page page = good_page();
         // Eight bytes short of VORN_PAGE_SIZE: the size member may not claim less than this
         // layout version defines.
         page.size = VORN_PAGE_SIZE - 8;
         write_page(p, page);
     },
     VORN_STATUS_WRONG_VERSION},
    {"a size member larger than the file",
     [](const std::string& p) {
         vorn_page page = good_page();
         page.size = 2 * VORN_PAGE_SIZE;
         write_page(p, page);
     },
     VORN_STATUS_WRONG_VERSION},
};

class OpenPage : public PageFolder, public ::testing::WithParamInterface<Hostile> {};

TEST_P(OpenPage, RefusedWithItsStatus) {
    const Hostile& c = GetParam();
    std::string page = path("page");
    c.make(page);
    // A non-null value that no call would write, so the check below proves that a refused open
    // clears the handle rather than leaving the caller's value.
    vorn_client* client = reinterpret_cast<vorn_client*>(0x1);
    ASSERT_EQ(vorn_client_open(page.c_str(), &client), c.status) << c.name;
    if (c.status != VORN_STATUS_OK) {
        EXPECT_EQ(client, nullptr) << "no handle without ok";
        return;
    }
    vorn_time time{};
    EXPECT_EQ(vorn_client_now(client, &time), VORN_STATUS_OK);
    vorn_client_close(client);
}

// Tests are named by index because the case names hold spaces and punctuation, which googletest
// does not allow in parameter names.
INSTANTIATE_TEST_SUITE_P(Files, OpenPage, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                             return "file" + std::to_string(info.index);
                         });

TEST_F(PageFolder, DefaultPathFromTheEnvironment) {
    write_page(path("page"), good_page());
    // With a null path, vorn_client_open takes the path from VORN_SHM_FILE.
    ASSERT_EQ(setenv("VORN_SHM_FILE", path("page").c_str(), 1), 0);
    vorn_client* client = nullptr;
    EXPECT_EQ(vorn_client_open(nullptr, &client), VORN_STATUS_OK);
    vorn_client_close(client);
    // The second open now points at a missing file and gives NO_PAGE, so the variable is read
    // again rather than the first path being reused.
    ASSERT_EQ(setenv("VORN_SHM_FILE", path("none").c_str(), 1), 0);
    EXPECT_EQ(vorn_client_open(nullptr, &client), VORN_STATUS_NO_PAGE);
    unsetenv("VORN_SHM_FILE");
}

// Owners, which only root can set up: a page of another user is the daemon's only in a folder
// of that same user that no one else may write.
constexpr uid_t kOtherUid = 61234;

struct Owners {
    const char* name;
    uid_t folder_uid;
    mode_t folder_mode;
    vorn_status status;
};

// Only a 0755 folder owned by the page's own owner is accepted. A root-owned folder, a folder
// others may write, and even a sticky world-writable one are all refused.
const Owners kOwners[] = {
    {"in root's folder", 0, 0755, VORN_STATUS_NOT_DAEMON_FILE},
    {"in its owner's folder", kOtherUid, 0755, VORN_STATUS_OK},
    {"in its owner's folder that others may write", kOtherUid, 0777, VORN_STATUS_NOT_DAEMON_FILE},
    {"in its owner's sticky folder that anyone may write, as /tmp", kOtherUid, 01777,
     VORN_STATUS_NOT_DAEMON_FILE},
};

class ForeignOwner : public PageFolder, public ::testing::WithParamInterface<Owners> {};

TEST_P(ForeignOwner, OwnerCheck) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const Owners& c = GetParam();
    std::string folder = path("run");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string page = folder + "/page";
    // The page is written and given to kOtherUid before the folder's owner and mode change, so the
    // writes never depend on the mode under test.
    write_page(page, good_page());
    ASSERT_EQ(chown(page.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_uid, c.folder_uid), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    vorn_client* client = nullptr;
    EXPECT_EQ(vorn_client_open(page.c_str(), &client), c.status) << c.name;
    vorn_client_close(client);
}

INSTANTIATE_TEST_SUITE_P(Folders, ForeignOwner, ::testing::ValuesIn(kOwners));

// ---- a restarted daemon's page, renamed into place ------------------------------------------

class Replaced : public PageFolder {
  protected:
    // The page at path("page") made expired in place, as a daemon that stopped leaves it.
    void expire(void* mapped) {
        // Fresh members whose validity ended a second ago are written through the existing
        // mapping, so the client sees the same file turn expired.
        vorn_page members = live_members(vorn_test_mono_now());
        members.valid_until_mono = vorn_test_mono_now() - 1.0;
        vorn_test_page_update(mapped, &members);
    }
};

TEST_F(Replaced, ExpiredPageGivesWayToTheFreshOne) {
    // live_members anchors at the current instant, so a read right afterwards gives the anchor's
    // whole second: 1.7e9 becomes 1700000000.
    void* old_page = write_live_page("page", 1.7e9);
    vorn_client* client = nullptr;
    ASSERT_EQ(vorn_client_open(path("page").c_str(), &client), VORN_STATUS_OK);
    vorn_time time{};
    ASSERT_EQ(vorn_client_now(client, &time), VORN_STATUS_OK);
    EXPECT_EQ(time.vorn_sec, 1700000000);

    expire(old_page);
    EXPECT_EQ(vorn_client_now(client, &time), VORN_STATUS_EXPIRED);

    // A fresh page that is not the daemon's is not taken either.
    vorn_page fresh = live_members(vorn_test_mono_now(), 1.8e9);
    void* bad = nullptr;
    ASSERT_EQ(vorn_test_page_create(path("page").c_str(), &fresh, &bad), 0);
    // Mode 0666 makes the new file writable by anyone, so the client keeps reporting EXPIRED
    // rather than switching to it.
    ASSERT_EQ(chmod(path("page").c_str(), 0666), 0);
    EXPECT_EQ(vorn_client_now(client, &time), VORN_STATUS_EXPIRED);

    // A proper live page at the same path is taken on the next call without reopening, and that
    // call returns the new anchor's second.
    void* new_page = write_live_page("page", 1.9e9);
    ASSERT_EQ(vorn_client_now(client, &time), VORN_STATUS_OK);
    EXPECT_EQ(time.vorn_sec, 1900000000);
    vorn_client_close(client);
    vorn_test_page_unmap(old_page);
    vorn_test_page_unmap(bad);
    vorn_test_page_unmap(new_page);
}

TEST_F(Replaced, WarmingPageGivesWayToo) {
    // Value-initialized members leave flags 0, so the page has no model and reads as warming while
    // staying valid for an hour. A live replacement is still taken.
    vorn_page warming{};
    warming.valid_until_mono = vorn_test_mono_now() + 3600.0;
    void* old_page = nullptr;
    ASSERT_EQ(vorn_test_page_create(path("page").c_str(), &warming, &old_page), 0);
    vorn_client* client = nullptr;
    ASSERT_EQ(vorn_client_open(path("page").c_str(), &client), VORN_STATUS_OK);
    vorn_time time{};
    EXPECT_EQ(vorn_client_now(client, &time), VORN_STATUS_WARMING);
    void* new_page = write_live_page("page", 1.9e9);
    EXPECT_EQ(vorn_client_now(client, &time), VORN_STATUS_OK);
    vorn_client_close(client);
    vorn_test_page_unmap(old_page);
    vorn_test_page_unmap(new_page);
}

// Threads that meet the expired page together switch once and all go on with the fresh page.
TEST_F(Replaced, ThreadsSwitchTogether) {
    void* old_page = write_live_page("page", 1.7e9);
    vorn_client* client = nullptr;
    ASSERT_EQ(vorn_client_open(path("page").c_str(), &client), VORN_STATUS_OK);
    expire(old_page);
    // The replacement is in place before any thread starts, so every thread's first call meets the
    // expired page with the fresh one already at the path.
    void* new_page = write_live_page("page", 1.9e9);
    std::vector<std::thread> threads;
    // Each thread writes only its own counter, so no atomic is needed. The joins below order those
    // writes before the counters are read.
    std::vector<int> wrong(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n) {
                vorn_time time{};
                // Any status other than OK, or a second below the new anchor's 1900000000, counts
                // as a read that did not switch.
                if (vorn_client_now(client, &time) != VORN_STATUS_OK || time.vorn_sec < 1900000000)
                    ++wrong[i];
            }
        });
    for (auto& thread : threads) thread.join();
    for (int count : wrong) EXPECT_EQ(count, 0);
    vorn_client_close(client);
    vorn_test_page_unmap(old_page);
    vorn_test_page_unmap(new_page);
}

// What a call reads follows the page: an update in place, and each handle its own page (two
// fresh pages share their sequence number).
TEST_F(PageFolder, EachCallFollowsItsOwnPage) {
    void* first = write_live_page("first", 1.7e9);
    void* second = write_live_page("second", 1.8e9);
    vorn_client* clients[2] = {nullptr, nullptr};
    ASSERT_EQ(vorn_client_open(path("first").c_str(), &clients[0]), VORN_STATUS_OK);
    ASSERT_EQ(vorn_client_open(path("second").c_str(), &clients[1]), VORN_STATUS_OK);
    vorn_time time{};
    ASSERT_EQ(vorn_client_now(clients[0], &time), VORN_STATUS_OK);
    EXPECT_EQ(time.vorn_sec, 1700000000);
    ASSERT_EQ(vorn_client_now(clients[1], &time), VORN_STATUS_OK);
    EXPECT_EQ(time.vorn_sec, 1800000000);

    // An update in place with a new anchor and holdover mode. The next call shows both without
    // reopening.
    vorn_page members = live_members(vorn_test_mono_now(), 1.9e9);
    members.mode = VORN_PAGE_HOLDOVER;
    vorn_test_page_update(first, &members);
    ASSERT_EQ(vorn_client_now(clients[0], &time), VORN_STATUS_OK);
    EXPECT_EQ(time.vorn_sec, 1900000000);
    EXPECT_EQ(time.mode, VORN_MODE_HOLDOVER);
    // Clearing flags drops VORN_PAGE_HAS_MODEL, so the same handle now reads WARMING.
    members.flags = 0;
    vorn_test_page_update(first, &members);
    EXPECT_EQ(vorn_client_now(clients[0], &time), VORN_STATUS_WARMING);
    for (vorn_client* client : clients) vorn_client_close(client);
    vorn_test_page_unmap(first);
    vorn_test_page_unmap(second);
}

// A writer killed mid-write leaves the sequence odd: no time, and no endless wait either.
TEST_F(PageFolder, PageLeftMidWriteGivesNoTime) {
    // -1 leaves the page already expired, and 3600 leaves it valid for an hour. Both must give
    // EXPIRED once the sequence is left odd.
    for (double limit_from_now : {-1.0, 3600.0}) {
        void* mapped = write_live_page();
        vorn_page members = live_members(vorn_test_mono_now());
        members.valid_until_mono = vorn_test_mono_now() + limit_from_now;
        vorn_test_page_update(mapped, &members);
        vorn_test_page_begin_update(mapped);
        vorn_client* client = nullptr;
        // Opening still succeeds. Only the read reports no time, and it returns instead of waiting
        // for the sequence to turn even.
        ASSERT_EQ(vorn_client_open(path("page").c_str(), &client), VORN_STATUS_OK);
        vorn_time time{};
        EXPECT_EQ(vorn_client_now(client, &time), VORN_STATUS_EXPIRED) << limit_from_now;
        vorn_client_close(client);
        vorn_test_page_unmap(mapped);
    }
}

}  // namespace
}  // namespace vorn_client_test
