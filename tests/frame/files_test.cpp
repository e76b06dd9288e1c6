// Whole-file reads, atomic whole-file replacement and the existence probe, on a scratch folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

// Fixture for the file tests: path() and the two static helpers forward to the testing TempDir and
// file helpers, so each test names entries only by leaf name inside its scratch folder.
class Files : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return tmp_.path(name); }

    static void write(const std::string& path, const std::string& content) {
        testing::write_file(path, content);
    }
    static std::string read(const std::string& path) { return testing::read_file(path); }

    // gtest builds a new fixture object for each TEST_F, so every test gets its own TempDir and
    // starts from an empty folder.
    testing::TempDir tmp_{"vornd-files"};
};

// ---------------------------------------------------------------------------------------------
// replace_file

constexpr Durability kBoth[] = {Durability::process_crash, Durability::power_cut};

// Lists only the leaf names directly inside dir, with no recursion, so a planted directory shows
// as one name however much it holds.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified, so the names are sorted before being compared with
    // sorted expected vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// The contents run from long to short to empty in turn, so each save has to shrink the file. For
// example, after the 100000-byte run of 'x', "short" must read back as exactly 5 bytes.
TEST_F(Files, ReplaceWritesTheWholeContentAndLeavesNothingElse) {
    for (Durability durability : kBoth) {
        SCOPED_TRACE(static_cast<int>(durability));
        std::string error;
        std::string target = path("cache.json");
        // The fourth content is built with an explicit length of 5, so its NUL and 0xFF bytes stay
        // in it. replace_file must therefore treat the content as counted bytes, not as a C
        // string.
        for (const std::string& content :
             {std::string("{\"a\": 1}"), std::string(100000, 'x'), std::string("short"),
              std::string("a\0b\xFF\n", 5), std::string()}) {
            ASSERT_TRUE(replace_file(target, content, durability, &error)) << error;
            EXPECT_EQ(read(target), content);  // nothing of a longer old text is left
            // Only the target may remain after each successful save: any temporary left behind
            // would show up here as a second name.
            EXPECT_EQ(folder_entries(tmp_.dir), std::vector<std::string>{"cache.json"});
        }
        // Removing the target makes the second durability round begin with no file at the name, as
        // the first round did.
        fs::remove(target);
    }
}

// A descriptor opened on the first version keeps reading "first" after four saves. This holds only
// if each save puts a new file in place by rename rather than rewriting the old one.
TEST_F(Files, AReaderOfThePreviousFileSeesItNeverChange) {
    std::string error;
    std::string target = path("cache.json");
    ASSERT_TRUE(replace_file(target, "first", Durability::process_crash, &error)) << error;
    int reader = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    for (int i = 0; i < 4; ++i) {
        // kBoth[i % 2] alternates the two durabilities, so both save paths run while the old file
        // is held open.
        ASSERT_TRUE(replace_file(target, "save " + std::to_string(i), kBoth[i % 2], &error));
        char buffer[16] = {};
        // pread from offset 0 into a 16-byte buffer must return exactly 5. That shows the old file
        // was neither truncated nor extended by the later saves.
        ASSERT_EQ(::pread(reader, buffer, sizeof buffer, 0), 5);
        EXPECT_EQ(std::string(buffer, 5), "first");
    }
    ::close(reader);
    // The name ends up with the last save, the one with i == 3.
    EXPECT_EQ(read(target), "save 3");
}

// When a file already exists, its mode carries over to the replacement. A new file gets 0666
// masked by the process umask.
TEST_F(Files, AReplacedFileKeepsItsModeAndANewOneGets0666LessTheUmask) {
    std::string error;
    // 0444 is included because replacing a read-only file needs only write access to the folder
    // for the rename, not to the file itself.
    for (mode_t mode : {0600, 0640, 0644, 0444}) {
        SCOPED_TRACE(mode);
        std::string target = path("kept.json");
        write(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        for (Durability durability : kBoth) {
            ASSERT_TRUE(replace_file(target, "new", durability, &error)) << error;
            // The mode is checked after each durability, so the second save must copy the mode
            // from the file that the first save produced.
            EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(mode));
        }
    }
    // Each umask gets its own file name, so every save in this loop creates a new file instead of
    // inheriting a mode.
    for (mode_t umask : {022, 027, 077}) {
        SCOPED_TRACE(umask);
        std::string target = path("new-" + std::to_string(umask) + ".json");
        // umask is process-wide. It is restored right after the call and before the ASSERT,
        // because a failing ASSERT returns at once and would otherwise leave the changed umask in
        // place for later tests.
        mode_t before = ::umask(umask);
        bool saved = replace_file(target, "new", Durability::process_crash, &error);
        ::umask(before);
        ASSERT_TRUE(saved) << error;
        // Worked example: with umask 027, the expected mode is 0666 & ~027 = 0640.
        EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~umask));
    }
}

// Another user's file planted at the name lends the new file nothing: the daemon's own file
// is never left writable by that user, nor set-id, whatever mode the planted one had. The
// daemon's own file gives up only bits a data file has no use for.
TEST_F(Files, OnlyATrustedOwnersFileLendsItsMode) {
    // Handing a file to another uid with chown needs root, so the test is skipped for any other
    // effective user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    struct Case {
        uid_t owner;
        mode_t planted;
        mode_t expected;
    };
    // For a file owned by another uid, the planted mode is ignored: even 06777 gives 0666 & ~022 =
    // 0644. For a file of the running user, the mode is kept except the set-id bits: 06755 becomes
    // 0644, and 0600 stays 0600.
    const Case cases[] = {
        {65534, 0666, 0666 & ~022},
        {65534, 06777, 0666 & ~022},
        {0, 06755, 0644},
        {0, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.planted));
        std::string target = path("planted.json");
        write(target, "planted");
        ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(target.c_str(), c.planted), 0);
        // The umask is fixed at 022 so that the new-file case has a known expected mode.
        mode_t before = ::umask(022);
        std::string error;
        bool saved = replace_file(target, "new", Durability::process_crash, &error);
        ::umask(before);
        ASSERT_TRUE(saved) << error;
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // Masking with 07777 keeps the permission bits plus the set-id and sticky bits and drops
        // the file-type bits.
        EXPECT_EQ(info.st_mode & 07777, c.expected);
        // The published file must belong to the saving process, whoever owned the file that was
        // planted at the name before.
        EXPECT_EQ(info.st_uid, ::geteuid());
        // The target is removed so the next case plants a new file with its own owner and mode.
        fs::remove(target);
    }
}

// A symlink at the target name is itself replaced by a regular file. The file it pointed to keeps
// its "keep" content.
TEST_F(Files, ReplaceNeverWritesThroughASymlinkInTheTargetsPlace) {
    std::string error;
    write(path("elsewhere.json"), "keep");
    fs::create_symlink(path("elsewhere.json"), path("cache.json"));
    ASSERT_TRUE(replace_file(path("cache.json"), "new", Durability::process_crash, &error))
        << error;
    EXPECT_FALSE(fs::is_symlink(path("cache.json")));
    EXPECT_EQ(read(path("cache.json")), "new");
    EXPECT_EQ(read(path("elsewhere.json")), "keep");
}

// Whatever someone puts at the names a save could be guessed to use (the old spare name, and
// temporary names of the daemon's own form) is never written, never blocks a save and is never
// published as the target.
TEST_F(Files, NothingPlacedAtAGuessableNameIsWrittenBlocksOrGetsPublished) {
    // The outside folder holds the file that the planted hard links and symlinks refer to. That
    // file must stay unchanged throughout.
    const std::string outside_dir = path("outside");
    fs::create_directory(outside_dir);
    const std::string outside = outside_dir + "/precious";
    // Each Plant pairs a label for the trace with a function that creates that kind of object at
    // one name.
    struct Plant {
        const char* what;
        void (*make)(const std::string& name, const std::string& outside);
    };
    // The planted kinds: a FIFO, whose open could block; a hard link and a symlink into the
    // outside folder; a directory, which a file cannot be renamed over; and a file of another uid
    // with mode 0666.
    const Plant plants[] = {
        {"fifo", [](const std::string& n, const std::string&) { ::mkfifo(n.c_str(), 0666); }},
        {"hard link",
         [](const std::string& n, const std::string& o) { fs::create_hard_link(o, n); }},
        {"symlink", [](const std::string& n, const std::string& o) { fs::create_symlink(o, n); }},
        {"directory", [](const std::string& n, const std::string&) { fs::create_directory(n); }},
        {"foreign file",
         [](const std::string& n, const std::string&) {
             testing::write_file(n, "{\"last_served_epoch\": 4102444800.0}");
             ASSERT_EQ(::chown(n.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(n.c_str(), 0666), 0);
         }},
    };
    for (const Plant& plant : plants) {
        for (Durability durability : kBoth) {
            SCOPED_TRACE(std::string(plant.what) + " " +
                         std::to_string(static_cast<int>(durability)));
            write(outside, "outside the state folder");
            const std::string target = path("vorn_cache.json");
            write(target, "previous");
            // The planted names are the bare ".tmp" name and the lowest and highest names of the
            // 16-hex-digit temporary form.
            std::vector<std::string> planted = {target + ".tmp", target + ".tmp.0000000000000000",
                                                target + ".tmp.ffffffffffffffff"};
            for (const std::string& name : planted) plant.make(name, outside);
            // The 20 saves run on another thread, so a save that blocks shows up as a timeout
            // instead of hanging the test. The loop stops at the first failure and returns it with
            // its error.
            auto saving = std::async(std::launch::async, [&] {
                std::string error;
                bool saved = true;
                for (int i = 0; i < 20 && saved; ++i)
                    saved = replace_file(target, "save " + std::to_string(i), durability, &error);
                return std::make_pair(saved, error);
            });
            // After 10 seconds, each planted name is opened read-only and non-blocking. On a FIFO
            // this gives a stuck writer-side open its peer so it can return. The wait then lets
            // the saving thread finish before the test fails.
            if (saving.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                for (const std::string& name : planted) {
                    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
                    if (fd >= 0) ::close(fd);
                }
                saving.wait();
                FAIL() << "a save blocked";
            }
            auto [saved, error] = saving.get();
            EXPECT_TRUE(saved) << error;
            // The last of the 20 saves (i == 19) must be the one that is published.
            EXPECT_EQ(read(target), "save 19");
            struct stat info;
            // lstat does not follow a link, so a symlink that ended up at the target would be
            // caught by the S_ISREG check.
            ASSERT_EQ(::lstat(target.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            // The owner check catches a planted file of another uid being renamed into the target
            // name.
            EXPECT_EQ(info.st_uid, ::geteuid()) << "a foreign file was published";
            // A link count of 1 rules out the target sharing an inode with the hard-linked outside
            // file.
            EXPECT_EQ(info.st_nlink, 1u);
            EXPECT_EQ(read(outside), "outside the state folder");
            for (const std::string& name : planted) {
                // symlink_status counts a symlink as present even when it dangles, so a save that
                // deleted any planted object fails here.
                EXPECT_TRUE(fs::exists(fs::symlink_status(name))) << name << " was removed";
                std::error_code ec;
                // The error_code form removes files, links, FIFOs and directories without
                // throwing, clearing the names for the next round.
                fs::remove_all(name, ec);
            }
            // Besides the target, only the outside folder may remain, so no temporary of the saves
            // is left behind.
            EXPECT_EQ(folder_entries(tmp_.dir),
                      (std::vector<std::string>{"outside", "vorn_cache.json"}));
        }
    }
}

// When a pointer for the replaced file is passed, the previous version is moved aside under a
// temporary-form name and returned. It is then up to the caller to discard it.
TEST_F(Files, AnExchangedFileIsLeftForTheCallerWhenAsked) {
    std::string error, replaced;
    std::string target = path("cache.json");
    ASSERT_TRUE(replace_file(target, "first", Durability::process_crash, &error, &replaced));
    // The first save had no earlier file at the name, so the returned string stays empty.
    EXPECT_EQ(replaced, "") << "nothing was replaced";
    ASSERT_TRUE(replace_file(target, "second", Durability::process_crash, &error, &replaced));
    ASSERT_FALSE(replaced.empty());
    // The file moved aside carries a name of the target's own temporary form, as judged by
    // is_temporary_name_of.
    EXPECT_TRUE(is_temporary_name_of("cache.json", fs::path(replaced).filename().string()))
        << replaced;
    EXPECT_EQ(read(replaced), "first");
    EXPECT_EQ(read(target), "second");
    // After discard_replaced_file, only the target remains in the folder.
    discard_replaced_file(replaced);
    EXPECT_EQ(folder_entries(tmp_.dir), std::vector<std::string>{"cache.json"});
}

// With a missing parent folder, the save fails for both durabilities. The error names the file and
// carries the system's text for a missing entry, and nothing is created.
TEST_F(Files, ReplaceIntoAMissingFolderFailsWithADescription) {
    for (Durability durability : kBoth) {
        std::string error;
        std::string target = path("no/such/folder/cache.json");
        EXPECT_FALSE(replace_file(target, "{}", durability, &error));
        EXPECT_NE(error.find("cache.json"), std::string::npos) << error;
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(Files, AFailedReplaceKeepsTheOldFileWhole) {
    write(path("cache.json"), "old");
    // FrozenFolder tries to make the folder unmodifiable. Where that is not possible, the test is
    // skipped instead of passing vacuously.
    testing::FrozenFolder frozen(tmp_.dir);
    if (!frozen.frozen) GTEST_SKIP() << "cannot make the folder immutable here";
    for (Durability durability : kBoth) {
        std::string error;
        EXPECT_FALSE(replace_file(path("cache.json"), "new", durability, &error));
        // The error names a "cache.json.tmp." name, so the failure is met while making the
        // temporary, before the old file is touched.
        EXPECT_NE(error.find("cache.json.tmp."), std::string::npos) << error;
        EXPECT_EQ(read(path("cache.json")), "old");
    }
}

// A directory with content at the target's name cannot be replaced by a file. The temporary is
// written, the rename fails, and the temporary must then be removed.
TEST_F(Files, AFailedRenameRemovesTheTemporary) {
    for (Durability durability : kBoth) {
        std::string error;
        // A folder with content in the file's place: the temporary is written but can't
        // replace it.
        fs::create_directories(path("cache.json/inside"));
        EXPECT_FALSE(replace_file(path("cache.json"), "new", durability, &error));
        EXPECT_NE(error.find("cache.json"), std::string::npos) << error;
        // The only entry left is the directory itself, so no temporary survives the failed rename.
        EXPECT_EQ(folder_entries(tmp_.dir), std::vector<std::string>{"cache.json"});
        EXPECT_TRUE(fs::is_directory(path("cache.json/inside")));
    }
}

// ---------------------------------------------------------------------------------------------
// Leftover temporary files

TEST_F(Files, OnlyOwnLeftoversOfTheDaemonsNamingAreRemoved) {
    // Only regular files of this process that are named for this target plus ".tmp." plus exactly
    // 16 lowercase hex digits count as leftovers. Both such files written here must go.
    const std::string own = "vorn_cache.json.tmp.0123456789abcdef";
    write(path(own), "cut short");
    write(path("vorn_cache.json.tmp.fedcba9876543210"), "cut short too");
    write(path("vorn_cache.json"), "the file itself");
    write(path("precious"), "outside");
    // Indices 0 and 1 are already written above. Indices 2 to 8 become plain files, and 9 to 12
    // become a symlink, a directory, a file of another uid and a FIFO, all of the exact naming.
    const std::vector<std::string> kept = {
        "precious",
        "vorn_cache.json",
        "vorn_cache.json.tmp",                    // the old spare name
        "vorn_cache.json.tmp.0123456789ABCDEF",   // upper case: not the daemon's naming
        "vorn_cache.json.tmp.0123456789abcde",    // one digit short
        "vorn_cache.json.tmp.0123456789abcdef0",  // one too many
        "vorn_cache.json.tmp.0123456789abcdeg",
        "vorn_usage.json.tmp.0123456789abcdef",  // another file's
        "xvorn_cache.json.tmp.0123456789abcdef",
        "vorn_cache.json.tmp.1111111111111111",  // a symlink of the naming
        "vorn_cache.json.tmp.2222222222222222",  // a folder of the naming
        "vorn_cache.json.tmp.3333333333333333",  // someone else's file of the naming
        "vorn_cache.json.tmp.4444444444444444",  // a FIFO of the naming
    };
    // This loop writes only the plain-file names at indices 2 to 8, because the first two names
    // were written earlier.
    for (size_t i = 2; i < 9; ++i) write(path(kept[i]), "not ours");
    fs::create_symlink(path("precious"), path(kept[9]));
    fs::create_directory(path(kept[10]));
    write(path(kept[11]), "foreign");
    ASSERT_EQ(::chown(path(kept[11]).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkfifo(path(kept[12]).c_str(), 0600), 0);

    // The cleanup is given the target's path and looks for leftovers next to it.
    remove_leftover_temporaries(path("vorn_cache.json"));
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    // The expected listing is the kept list, sorted, with neither of the two own leftovers in it.
    EXPECT_EQ(folder_entries(tmp_.dir), expected);
    EXPECT_EQ(read(path("precious")), "outside");
    // When the folder is missing there is nothing to list, and the call must simply return.
    remove_leftover_temporaries(path("no/such/folder/vorn_cache.json"));  // nothing to list
}

// ---------------------------------------------------------------------------------------------
// One daemon per file

TEST_F(Files, LockFiles) {
    // The lock lives at the target's name plus ".lock" and is created as a regular file.
    std::string error;
    // Held by this process already: a second lock on the same file is refused, like another
    // daemon's would be.
    ASSERT_TRUE(lock_file_for_this_process(path("vorn_cache.json"), &error)) << error;
    EXPECT_TRUE(fs::is_regular_file(path("vorn_cache.json.lock")));
    // A second claim from this same process is refused, because flock on a new open of the file
    // conflicts even within one process.
    EXPECT_FALSE(lock_file_for_this_process(path("vorn_cache.json"), &error));
    EXPECT_NE(error.find("in use by another vornd"), std::string::npos) << error;

    // A FIFO at the lock's name is refused as not a regular file.
    ASSERT_EQ(::mkfifo(path("fifo.json.lock").c_str(), 0600), 0);
    EXPECT_FALSE(lock_file_for_this_process(path("fifo.json"), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    write(path("precious"), "outside");
    // A symlink at the lock's name is refused, and the file it points to must not be written
    // through.
    fs::create_symlink(path("precious"), path("link.json.lock"));
    EXPECT_FALSE(lock_file_for_this_process(path("link.json"), &error));
    EXPECT_NE(error.find("symlink"), std::string::npos) << error;
    EXPECT_EQ(read(path("precious")), "outside");
    // Nowhere to put a lock: nothing can be saved there either, and start-up goes on.
    EXPECT_TRUE(lock_file_for_this_process(path("no/such/folder/x.json"), &error));
    // A folder at the lock's name can't be locked, nor created over: a second daemon would get
    // past it the same way.
    fs::create_directory(path("folder.json.lock"));
    // A directory at the lock's name is refused as not a regular file.
    EXPECT_FALSE(lock_file_for_this_process(path("folder.json"), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // Another user's lock file, which that user could remove under the daemon's feet.
    if (::geteuid() == 0) {
        // An empty lock file handed to another uid is refused, and the message names that uid. The
        // check runs only as root, since chown needs it.
        write(path("planted.json.lock"), "");
        ASSERT_EQ(::chown(path("planted.json.lock").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(lock_file_for_this_process(path("planted.json"), &error));
        EXPECT_NE(error.find("owned by uid 65534"), std::string::npos) << error;
    }
}

// The three files of a daemon as start-up names them.
std::vector<StateFile> state_files(const std::string& cache, const std::string& usage) {
    // The first member of each entry is the label that errors quote, for example "VORN_CACHE_FILE
    // (" in the distinct-names test. The synced copy is always the cache path plus ".synced".
    return {{"VORN_CACHE_FILE", cache},
            {"the synced copy of VORN_CACHE_FILE", cache + ".synced"},
            {"VORN_USAGE_FILE", usage}};
}

// A second daemon (here: a second claim in this process, which flock refuses alike) whose
// settings name any file of a running one, in any spelling, the files it only implies (the
// synced copy, the lock files) included, does not start; whichever of the two starts first.
TEST_F(Files, NoTwoDaemonsShareAFileInAnySpelling) {
    // Each case gives the first daemon's two files, the second daemon's two files, and a fragment
    // the second claim's error must contain.
    struct Case {
        const char* name;
        const char* first_cache;
        const char* first_usage;
        const char* cache;
        const char* usage;
        const char* why;
    };
    // The cases cover three kinds of clash: a shared file, whether named or implied; the second
    // naming one of the first's lock files; and the first's file being the second's lock. For
    // example, "./sub/../u.json.lock" resolves to u.json.lock, the lock of the first daemon's
    // usage file.
    const Case cases[] = {
        {"usage is the first's synced copy", "c.json", "u.json", "c2.json", "c.json.synced",
         "in use by another vornd"},
        {"cache is the first's synced copy", "c.json", "u.json", "c.json.synced", "u2.json",
         "in use by another vornd"},
        {"synced copy is the first's usage file", "c.json", "c2.json.synced", "c2.json", "u2.json",
         "in use by another vornd"},
        {"usage is the first's lock file", "c.json", "u.json", "c2.json", "c.json.lock",
         "is the lock file of another vornd"},
        {"cache is the first's lock file of the synced copy", "c.json", "u.json",
         "c.json.synced.lock", "u2.json", "is the lock file of another vornd"},
        {"another spelling of the first's lock file", "c.json", "u.json", "c2.json",
         "./sub/../u.json.lock", "is the lock file of another vornd"},
        {"the first's usage file is this one's lock file", "c.json", "d.json.lock", "d.json",
         "u2.json", "is a file of another vornd"},
        {"the first's cache file is this one's lock file", "d.json.lock", "u.json", "c2.json",
         "d.json", "is a file of another vornd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a folder of its own: a refused claim keeps the locks it took.
        testing::TempDir dir("vornd-claim");
        // The "sub" folder must exist for "./sub/../" spellings to resolve back into the case
        // folder.
        fs::create_directory(dir.dir / "sub");
        auto at = [&](const char* name) { return dir.path(name); };
        std::string error;
        // The first claim must succeed in its empty folder before the second one is tried.
        ASSERT_TRUE(claim_state_files(state_files(at(c.first_cache), at(c.first_usage)), &error))
            << error;
        EXPECT_FALSE(claim_state_files(state_files(at(c.cache), at(c.usage)), &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

// Within one daemon, the cache, its synced copy, the usage file and their locks must be pairwise
// distinct, and any that exist must be regular files.
TEST_F(Files, ADaemonsOwnNamesAreDistinctAndRegularFiles) {
    write(path("c.json"), "{}");
    fs::create_directory(path("folder"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string cache, usage, why;
    } cases[] = {
        {path("c.json"), path("c.json"), "name one file"},
        {path("c.json"), path("c.json.synced"), "name one file"},
        {path("c.json"), path("c.json.lock"), "name one file"},
        {path("c.json"), path("c.json.synced.lock"), "name one file"},
        {path("u.json.lock"), path("u.json"), "name one file"},
        {path("folder"), path("u.json"),
         "VORN_CACHE_FILE (" + path("folder") + ") is not a regular file"},
        {path("c.json"), path("fifo"), "is not a regular file"},
        {path("null"), path("u.json"), "is not a regular file"},
    };
    // A device node of its own, like /dev/null: made by root only.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    // Each case is refused, and its error must contain the expected fragment.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache + " " + c.usage);
        std::string error;
        EXPECT_FALSE(claim_state_files(state_files(c.cache, c.usage), &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    // No lock appears next to the directory or the device node, so those checks run before
    // anything is created.
    EXPECT_FALSE(fs::exists(path("folder.lock"))) << "refused before anything was written";
    EXPECT_FALSE(fs::exists(path("null.lock")));
    struct stat info;
    ASSERT_EQ(::lstat(path("null").c_str(), &info), 0);
    // The device node is left as a character device, untouched by the refused claim.
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "left as it was";
}

// same_file treats two spellings as one file after resolving ".", ".." and symlinks. That includes
// a file not yet there whose parents resolve alike, as with sub and sublink.
TEST_F(Files, SameFile) {
    write(path("a.json"), "a");
    fs::create_symlink(path("a.json"), path("link.json"));
    fs::create_directory(path("sub"));
    fs::create_symlink(path("sub"), path("sublink"));
    const std::string here = tmp_.dir.string();
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {here + "/a.json", here + "/a.json", true},
        {here + "/a.json", here + "/./a.json", true},
        {here + "/a.json", here + "/sub/../a.json", true},
        {here + "/a.json", here + "/link.json", true},
        {here + "/sub/new.json", here + "/sublink/new.json", true},  // not there yet
        {here + "/a.json", here + "/b.json", false},
        {here + "/sub/new.json", here + "/new.json", false},
    };
    // Each pair is checked in the order given, and the message prints both paths.
    for (const Case& c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " " << c.b;
}

// ---------------------------------------------------------------------------------------------
// read_whole_file

TEST_F(Files, ReadGivesTheWholeContent) {
    std::string error;
    // A NUL placed in the middle checks that the length comes from the bytes read, not from a
    // terminating zero.
    std::string big(200000, 'y');  // more than one read's worth
    big[123456] = '\0';
    write(path("big"), big);
    auto content = read_whole_file(path("big"), kMaxFileBytes, &error);
    ASSERT_TRUE(content) << error;
    EXPECT_EQ(*content, big);

    // An empty file reads as an empty string, not as a failure.
    write(path("empty"), "");
    content = read_whole_file(path("empty"), kMaxFileBytes, &error);
    ASSERT_TRUE(content) << error;
    EXPECT_EQ(*content, "");
}

// The limit is inclusive: 10 bytes pass with a limit of 10. With a limit of 9 the read fails, and
// the error gives both the limit and the file name.
TEST_F(Files, ReadRefusesAFileOverTheLimit) {
    std::string error;
    write(path("ten"), "0123456789");
    auto content = read_whole_file(path("ten"), 10, &error);
    ASSERT_TRUE(content) << error;  // exactly at the limit is fine
    EXPECT_EQ(*content, "0123456789");

    EXPECT_FALSE(read_whole_file(path("ten"), 9, &error));
    EXPECT_NE(error.find("9"), std::string::npos) << error;
    EXPECT_NE(error.find("ten"), std::string::npos) << error;

    // 200001 bytes against a limit of 200000 is one byte over, which is enough to be refused as
    // "larger".
    write(path("big"), std::string(200001, 'z'));
    EXPECT_FALSE(read_whole_file(path("big"), 200000, &error));
    EXPECT_NE(error.find("larger"), std::string::npos) << error;
}

TEST_F(Files, ReadOfAMissingFileFailsNamingIt) {
    std::string error;
    EXPECT_FALSE(read_whole_file(path("absent.json"), kMaxFileBytes, &error));
    EXPECT_NE(error.find("absent.json"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// A directory is refused, and the error names it.
TEST_F(Files, ReadRefusesAFolder) {
    std::string error;
    fs::create_directory(path("folder"));
    EXPECT_FALSE(read_whole_file(path("folder"), kMaxFileBytes, &error));
    EXPECT_NE(error.find("folder"), std::string::npos) << error;
}

TEST_F(Files, ReadRefusesAFifoWithoutBlocking) {
    std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears, so the read runs on another thread
    // under a 5-second timeout.
    auto reading = std::async(std::launch::async, [&] {
        std::string error;
        bool refused = !read_whole_file(fifo, kMaxFileBytes, &error);
        return std::make_pair(refused, error);
    });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Unblock the stuck reader so that the test can end, then fail.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        // The wait lets the reading thread end before the test records its failure.
        reading.wait();
        FAIL() << "read_whole_file blocked on a FIFO";
    }
    auto [refused, error] = reading.get();
    EXPECT_TRUE(refused);
    EXPECT_NE(error.find("fifo"), std::string::npos) << error;
}

// Unlike replace_file, reading follows a symlink and returns the content of the regular file
// behind it.
TEST_F(Files, ReadFollowsASymlinkToARegularFile) {
    std::string error;
    write(path("real.json"), "{}");
    fs::create_symlink(path("real.json"), path("link.json"));
    auto content = read_whole_file(path("link.json"), kMaxFileBytes, &error);
    ASSERT_TRUE(content) << error;
    EXPECT_EQ(*content, "{}");
}

// ---------------------------------------------------------------------------------------------
// probe_file

TEST_F(Files, ProbeTellsPresentMissingAndUnknown) {
    // probe_file answers present for any existing entry, directories included, and missing only
    // when the path is clearly absent.
    write(path("file"), "x");
    fs::create_directory(path("folder"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    fs::create_symlink(path("loop_b"), path("loop_a"));
    fs::create_symlink(path("loop_a"), path("loop_b"));

    EXPECT_EQ(probe_file(path("file")), FileProbe::present);
    EXPECT_EQ(probe_file(path("folder")), FileProbe::present);
    EXPECT_EQ(probe_file(path("absent")), FileProbe::missing);
    EXPECT_EQ(probe_file(path("absent/below")), FileProbe::missing);
    // A path below a regular file counts as missing, not unknown, because a file cannot contain
    // entries.
    EXPECT_EQ(probe_file(path("file/below")), FileProbe::missing);  // a file is no folder
    // A dangling symlink counts as missing, so the probe judges the link's target, not the link
    // itself.
    EXPECT_EQ(probe_file(path("dangling")), FileProbe::missing);
    // A symlink loop has no answer either way.
    EXPECT_EQ(probe_file(path("loop_a")), FileProbe::unknown);
    // A 5000-byte single name is longer than the usual 255-byte limit for one name. The system
    // cannot answer for it, so the result is unknown.
    EXPECT_EQ(probe_file(path(std::string(5000, 'n'))), FileProbe::unknown);  // name too long
}

}  // namespace
}  // namespace vornd
