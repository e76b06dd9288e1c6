// The in-memory file system behind the file seam, driven by the daemon's own saves and loads:
// what each kind of power cut keeps of a save, cut before each of its changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/testing/memory_files.h"
#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

using testing::MemoryFiles;
using Cut = MemoryFiles::Cut;

constexpr const char* kFolder = "/state";
const std::string kPath = "/state/f";

class MemoryFilesTest : public ::testing::Test {
  protected:
    void save(const std::string& text, Durability durability) {
        std::string error;
        ASSERT_TRUE(replace_file(kPath, text, durability, &error)) << error;
    }
    // What a cut (with seed) leaves of the disk image: each name and its content.
    std::map<std::string, std::string> after(const MemoryFiles::Image& image, Cut how,
                                             uint32_t seed = 0) {
        files_.restore(image);
        files_.cut(how, seed);
        std::map<std::string, std::string> left;
        for (const std::string& name : files_.names(kFolder))
            left[name] = *files_.content(std::string(kFolder) + "/" + name);
        return left;
    }

    MemoryFiles files_{{kFolder}};
};

TEST_F(MemoryFilesTest, APowerCutSaveThatReturnedSurvivesEveryCut) {
    files_.put(kPath, "old");
    save("new", Durability::power_cut);
    MemoryFiles::Image done = files_.image();
    for (Cut how : {Cut::pessimistic, Cut::random, Cut::optimistic})
        for (uint32_t seed = 0; seed < 20; ++seed)
            EXPECT_EQ(after(done, how, seed), (std::map<std::string, std::string>{{"f", "new"}}));
}

// Cut before each change of a synced save: the previous file or the new one, whole, and
// perhaps a temporary beside it that start-up removes.
TEST_F(MemoryFilesTest, ASyncedSaveCutShortLeavesThePreviousFileWhole) {
    files_.put(kPath, "old text");
    files_.keep_images();
    save("the new text", Durability::power_cut);
    std::vector<MemoryFiles::Image> images = files_.take_images();
    images.push_back(files_.image());
    ASSERT_GE(images.size(), 6u);  // create, write, sync, rename, folder sync, and after
    std::set<std::string> seen;
    for (size_t k = 0; k < images.size(); ++k) {
        for (uint32_t seed = 0; seed < 30; ++seed) {
            Cut how = seed == 0 ? Cut::pessimistic : seed == 1 ? Cut::optimistic : Cut::random;
            auto left = after(images[k], how, seed);
            ASSERT_TRUE(left.count("f")) << "cut before change " << k;
            EXPECT_TRUE(left["f"] == "old text" || left["f"] == "the new text")
                << "cut before change " << k << ": " << left["f"];
            seen.insert(left["f"]);
            remove_leftover_temporaries(kPath);
            EXPECT_EQ(files_.names(kFolder), std::vector<std::string>{"f"}) << k;
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"old text", "the new text"}));
}

// The unsynced save of the cache file: after a cut the rename can be undone or kept, and its
// data lost, kept or torn. Start-up must cope with every one of them.
TEST_F(MemoryFilesTest, AnUnsyncedSaveMayComeBackUndoneEmptyOrTorn) {
    files_.put(kPath, "old");
    save("newest", Durability::process_crash);
    MemoryFiles::Image done = files_.image();
    EXPECT_EQ(after(done, Cut::pessimistic), (std::map<std::string, std::string>{{"f", "old"}}));
    EXPECT_EQ(after(done, Cut::optimistic), (std::map<std::string, std::string>{{"f", "newest"}}));
    std::set<std::string> contents;
    bool old_beside_temporary = false, zeros = false, prefix = false;
    for (uint32_t seed = 0; seed < 300; ++seed) {
        auto left = after(done, Cut::random, seed);
        ASSERT_TRUE(left.count("f"));
        contents.insert(left["f"]);
        old_beside_temporary |= left["f"] == "old" && left.size() == 2;
        const std::string& f = left["f"];
        zeros |= f.find('\0') != std::string::npos;
        prefix |=
            !f.empty() && f != "old" && f != "newest" && std::string("newest").rfind(f, 0) == 0;
    }
    EXPECT_TRUE(contents.count("old"));     // the exchange undone
    EXPECT_TRUE(contents.count(""));        // kept, its never-synced data lost
    EXPECT_TRUE(contents.count("newest"));  // kept with its data
    EXPECT_TRUE(zeros);                     // torn: the rest zero-filled
    EXPECT_TRUE(prefix);                    // torn: cut off
    EXPECT_TRUE(old_beside_temporary);      // the create kept, the exchange undone
}

TEST_F(MemoryFilesTest, AFileWrittenInPlaceLosesOrTearsItsUnsyncedWrites) {
    files_.put(kPath, "0123456789");
    const FileOperations& ops = file_operations();
    int fd = ops.open(kPath.c_str(), O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ops.write(fd, "abcd", 4), 4);
    ASSERT_EQ(ops.close(fd), 0);
    MemoryFiles::Image done = files_.image();
    EXPECT_EQ(after(done, Cut::pessimistic)["f"], "0123456789");
    EXPECT_EQ(after(done, Cut::optimistic)["f"], "abcd456789");
    std::set<std::string> seen;
    for (uint32_t seed = 0; seed < 100; ++seed) seen.insert(after(done, Cut::random, seed)["f"]);
    // Torn: a prefix of the write kept over the old bytes, the rest zeros or the old bytes.
    bool zeros = false, prefix = false;
    for (const std::string& f : seen) {
        zeros |= f.find('\0') != std::string::npos && f.substr(4) == "456789";
        prefix |= f != "0123456789" && f != "abcd456789" && f.find('\0') == std::string::npos;
    }
    EXPECT_TRUE(zeros);
    EXPECT_TRUE(prefix);
}

TEST_F(MemoryFilesTest, TheOptimisticCutIsTheDiskAsTheProcessLeftIt) {
    files_.put(kPath, "old");
    save("a", Durability::process_crash);
    save("b", Durability::power_cut);
    std::string replaced, error;
    ASSERT_TRUE(replace_file(kPath, "c", Durability::process_crash, &error, &replaced));
    std::map<std::string, std::string> before;
    for (const std::string& name : files_.names(kFolder))
        before[name] = *files_.content(std::string(kFolder) + "/" + name);
    ASSERT_EQ(before.size(), 2u);  // "c", and "b" under the temporary name
    EXPECT_EQ(after(files_.image(), Cut::optimistic), before);
}

TEST_F(MemoryFilesTest, TheDaemonsReadsAndRemovalsSeeTheMemory) {
    EXPECT_EQ(probe_file(kPath), FileProbe::missing);
    EXPECT_FALSE(read_own_file(kPath, 100).present);
    files_.put(kPath, "held");
    EXPECT_EQ(probe_file(kPath), FileProbe::present);
    OwnFileRead read = read_own_file(kPath, 100);
    EXPECT_EQ(read.content, "held");
    read = read_own_file(kPath, 3);
    EXPECT_TRUE(read.present);
    EXPECT_FALSE(read.content);
    EXPECT_NE(read.error.find("larger than 3 bytes"), std::string::npos) << read.error;
    std::string error;
    EXPECT_FALSE(read_whole_file("/state", 100, &error));
    EXPECT_TRUE(remove_file(kPath, &error)) << error;
    EXPECT_TRUE(remove_file(kPath, &error)) << error;  // gone already: nothing to do
    EXPECT_EQ(probe_file(kPath), FileProbe::missing);
    // A folder that is not there: the save fails with the reason, and leaves nothing.
    EXPECT_FALSE(replace_file("/elsewhere/f", "x", Durability::power_cut, &error));
    EXPECT_NE(error.find("cannot create /elsewhere/f.tmp."), std::string::npos) << error;
}

// A call of a save that fails: the save says which step, removes its temporary file and leaves
// the previous file in place and whole whatever a cut then takes, but for the steps that come
// once the new file is in place.
TEST_F(MemoryFilesTest, AFailingCallOfASaveLeavesThePreviousFileWhole) {
    struct Case {
        const char* call;
        int error;
        Durability durability;
        bool saved;           // replace_file's answer
        const char* message;  // what the error starts with, when it failed
        const char* left;     // the target's content after the save
        size_t names = 1;     // in the folder after the save
    };
    const Case cases[] = {
        {"create", ENOSPC, Durability::power_cut, false, "cannot create /state/f.tmp.", "old"},
        {"write", ENOSPC, Durability::power_cut, false, "cannot write /state/f.tmp.", "old"},
        {"fdatasync", EIO, Durability::power_cut, false, "cannot sync /state/f.tmp.", "old"},
        {"rename", EIO, Durability::power_cut, false, "cannot replace /state/f: ", "old"},
        // In place already, but its name may not survive a cut: the save counts as failed.
        {"fsync", EIO, Durability::power_cut, false, "cannot sync the folder of /state/f", "new"},
        // A file system without the exchange: the plain rename does instead.
        {"exchange", EINVAL, Durability::process_crash, true, "", "new"},
        // The replaced file stays under its temporary name, for start-up to remove.
        {"unlink", EIO, Durability::process_crash, true, "", "new", 2},
    };
    const MemoryFiles::Image empty = files_.image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        files_.restore(empty);
        files_.put(kPath, "old");
        files_.fail_next(c.call, c.error);
        std::string error;
        EXPECT_EQ(replace_file(kPath, "new", c.durability, &error), c.saved) << error;
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        if (!c.saved) {
            EXPECT_NE(error.find(std::strerror(c.error)), std::string::npos) << error;
        }
        EXPECT_EQ(files_.content(kPath), c.left);
        EXPECT_EQ(files_.names(kFolder).size(), c.names);
        remove_leftover_temporaries(kPath);
        EXPECT_EQ(files_.names(kFolder), std::vector<std::string>{"f"});
        // Nothing of the save was made durable but the new file's data: a cut takes it all back.
        EXPECT_EQ(after(files_.image(), Cut::pessimistic)["f"], "old");
    }
}

TEST_F(MemoryFilesTest, CallsFailAsTheSystemsDo) {
    const FileOperations& ops = file_operations();
    files_.put(kPath, "x");
    int reader = ops.open(kPath.c_str(), O_RDONLY, 0);
    ASSERT_GE(reader, 0);
    char byte;
    struct Case {
        const char* what;
        std::function<long()> call;
        int error;
    };
    const Case cases[] = {
        {"read of an unknown descriptor", [&] { return ops.read(12345, &byte, 1); }, EBADF},
        {"write through a read-only one", [&] { return ops.write(reader, "y", 1); }, EBADF},
        {"exclusive create of a name that is there",
         [&] { return ops.open(kPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); }, EEXIST},
        {"open of a missing file", [&] { return ops.open("/state/none", O_RDONLY, 0); }, ENOENT},
        {"open in a missing folder", [&] { return ops.open("/none/f", O_WRONLY | O_CREAT, 0600); },
         ENOENT},
        {"open of a file as a folder",
         [&] { return ops.open(kPath.c_str(), O_RDONLY | O_DIRECTORY, 0); }, ENOTDIR},
        {"rename of a missing file", [&] { return ops.rename("/state/none", kPath.c_str()); },
         ENOENT},
        {"rename over a folder", [&] { return ops.rename(kPath.c_str(), kFolder); }, EISDIR},
        {"exchange with a missing file", [&] { return ops.exchange(kPath.c_str(), "/state/none"); },
         ENOENT},
        {"unlink of a missing file", [&] { return ops.unlink("/state/none"); }, ENOENT},
        {"unlink of a folder", [&] { return ops.unlink(kFolder); }, EISDIR},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    EXPECT_EQ(ops.close(reader), 0);
    EXPECT_EQ(ops.close(reader), -1);
    EXPECT_EQ(files_.content(kPath), "x");  // no failed call changed anything
    EXPECT_EQ(files_.names(kFolder), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace vornd
