// Whole-file reads, atomic whole-file replacement and the existence probe, on a scratch folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return tmp_.path(name); }

    static void write(const std::string& path, const std::string& content) {
        testing::write_file(path, content);
    }
    static std::string read(const std::string& path) { return testing::read_file(path); }

    testing::TempDir tmp_{"vornd-files"};
};

// ---------------------------------------------------------------------------------------------
// replace_file

TEST_F(Files, ReplaceWritesANewFile) {
    std::string error;
    ASSERT_TRUE(replace_file(path("new.json"), "{\"a\": 1}", &error)) << error;
    EXPECT_EQ(read(path("new.json")), "{\"a\": 1}");
    EXPECT_FALSE(fs::exists(path("new.json.tmp")));
}

TEST_F(Files, ReplaceSwapsTheWholeContentAndKeepsThePreviousAsTheSpare) {
    std::string error;
    write(path("cache.json"), std::string(100000, 'x'));
    ASSERT_TRUE(replace_file(path("cache.json"), "short", &error)) << error;
    EXPECT_EQ(read(path("cache.json")), "short");  // nothing of the longer old text is left
    EXPECT_EQ(read(path("cache.json.tmp")), std::string(100000, 'x'));

    // The spare is rewritten in place, and cut to the new length.
    const std::string binary("a\0b\xFF\n", 5);
    ASSERT_TRUE(replace_file(path("cache.json"), binary, &error)) << error;
    EXPECT_EQ(read(path("cache.json")), binary);
    EXPECT_EQ(read(path("cache.json.tmp")), "short");

    ASSERT_TRUE(replace_file(path("cache.json"), "", &error)) << error;
    EXPECT_TRUE(fs::exists(path("cache.json")));
    EXPECT_EQ(fs::file_size(path("cache.json")), 0u);
    EXPECT_EQ(read(path("cache.json.tmp")), binary);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.dir), fs::directory_iterator()), 2);
}

TEST_F(Files, ReplaceNeverSwapsWithSomethingOtherThanARegularFile) {
    std::string error;
    // A symlink in the target's place is replaced by the file, never written through.
    write(path("elsewhere.json"), "keep");
    fs::create_symlink(path("elsewhere.json"), path("cache.json"));
    ASSERT_TRUE(replace_file(path("cache.json"), "new", &error)) << error;
    EXPECT_FALSE(fs::is_symlink(path("cache.json")));
    EXPECT_EQ(read(path("cache.json")), "new");
    EXPECT_EQ(read(path("elsewhere.json")), "keep");
}

TEST_F(Files, ReplaceOverwritesAStaleTemporary) {
    std::string error;
    write(path("usage.json.tmp"), "left over from a crash, and longer than the new text");
    ASSERT_TRUE(replace_file(path("usage.json"), "{}", &error)) << error;
    EXPECT_EQ(read(path("usage.json")), "{}");
    EXPECT_FALSE(fs::exists(path("usage.json.tmp")));
}

TEST_F(Files, ReplaceIntoAMissingFolderFailsWithADescription) {
    std::string error;
    std::string target = path("no/such/folder/cache.json");
    EXPECT_FALSE(replace_file(target, "{}", &error));
    EXPECT_NE(error.find("cache.json"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(Files, FailedReplaceKeepsTheOldFile) {
    std::string error;
    write(path("cache.json"), "old");
    // The temporary's place is taken by a folder, so the new text can't be written.
    fs::create_directory(path("cache.json.tmp"));
    EXPECT_FALSE(replace_file(path("cache.json"), "new", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read(path("cache.json")), "old");
}

TEST_F(Files, FailedRenameRemovesTheTemporary) {
    std::string error;
    // A folder with content in the file's place: the temporary is written but can't replace it.
    fs::create_directories(path("cache.json/inside"));
    EXPECT_FALSE(replace_file(path("cache.json"), "new", &error));
    EXPECT_NE(error.find("cache.json"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path("cache.json.tmp")));
    EXPECT_TRUE(fs::is_directory(path("cache.json/inside")));
}

// ---------------------------------------------------------------------------------------------
// read_whole_file

TEST_F(Files, ReadGivesTheWholeContent) {
    std::string error;
    std::string big(200000, 'y');  // more than one read's worth
    big[123456] = '\0';
    write(path("big"), big);
    auto content = read_whole_file(path("big"), kMaxFileBytes, &error);
    ASSERT_TRUE(content) << error;
    EXPECT_EQ(*content, big);

    write(path("empty"), "");
    content = read_whole_file(path("empty"), kMaxFileBytes, &error);
    ASSERT_TRUE(content) << error;
    EXPECT_EQ(*content, "");
}

TEST_F(Files, ReadRefusesAFileOverTheLimit) {
    std::string error;
    write(path("ten"), "0123456789");
    auto content = read_whole_file(path("ten"), 10, &error);
    ASSERT_TRUE(content) << error;  // exactly at the limit is fine
    EXPECT_EQ(*content, "0123456789");

    EXPECT_FALSE(read_whole_file(path("ten"), 9, &error));
    EXPECT_NE(error.find("9"), std::string::npos) << error;
    EXPECT_NE(error.find("ten"), std::string::npos) << error;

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

TEST_F(Files, ReadRefusesAFolder) {
    std::string error;
    fs::create_directory(path("folder"));
    EXPECT_FALSE(read_whole_file(path("folder"), kMaxFileBytes, &error));
    EXPECT_NE(error.find("folder"), std::string::npos) << error;
}

TEST_F(Files, ReadRefusesAFifoWithoutBlocking) {
    std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] {
        std::string error;
        bool refused = !read_whole_file(fifo, kMaxFileBytes, &error);
        return std::make_pair(refused, error);
    });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Unblock the stuck reader so that the test can end, then fail.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        reading.wait();
        FAIL() << "read_whole_file blocked on a FIFO";
    }
    auto [refused, error] = reading.get();
    EXPECT_TRUE(refused);
    EXPECT_NE(error.find("fifo"), std::string::npos) << error;
}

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
    write(path("file"), "x");
    fs::create_directory(path("folder"));
    fs::create_symlink(path("nowhere"), path("dangling"));
    fs::create_symlink(path("loop_b"), path("loop_a"));
    fs::create_symlink(path("loop_a"), path("loop_b"));

    EXPECT_EQ(probe_file(path("file")), FileProbe::present);
    EXPECT_EQ(probe_file(path("folder")), FileProbe::present);
    EXPECT_EQ(probe_file(path("absent")), FileProbe::missing);
    EXPECT_EQ(probe_file(path("absent/below")), FileProbe::missing);
    EXPECT_EQ(probe_file(path("file/below")), FileProbe::missing);  // a file is no folder
    EXPECT_EQ(probe_file(path("dangling")), FileProbe::missing);
    // A symlink loop has no answer either way.
    EXPECT_EQ(probe_file(path("loop_a")), FileProbe::unknown);
    EXPECT_EQ(probe_file(path(std::string(5000, 'n'))), FileProbe::unknown);  // name too long
}

}  // namespace
}  // namespace vornd
