// The key from a credential file, and its removal from the process environment.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/frame/frame.h"

extern char** environ;

namespace vornd {
namespace {

EnvLookup env_with(const std::map<std::string, std::string>& values) {
    return [values](const char* name) -> const char* {
        auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
}

TEST(KeyCredential, ContentLessLineBreaksCommentsAndBlankLines) {
    testing::TempDir dir("vornd-cred");
    struct Case {
        std::string content;
        std::string key;
    } cases[] = {
        {"secret", "secret"},
        {"secret\n", "secret"},
        {"secret\r\n", "secret"},
        {"secret\n\n", "secret"},
        {" secret ", " secret "},
        {"", ""},
        {std::string(4096, 'k'), std::string(4096, 'k')},
        // The file as the package installs it, before and after the key is put below.
        {"# The vorn API key, alone on one line.\n#\n", ""},
        {"# The vorn API key, alone on one line.\n#\nsecret\n", "secret"},
        {"# comment\r\n\r\nsecret\r\n", "secret"},
        {"  # indented comment\n \t \n\nsecret\n\n", "secret"},
        {"secret\n# after it\n", "secret"},
        // Only a whole line is a comment: a '#' inside one is part of the key.
        {"sec#ret # not a comment", "sec#ret # not a comment"},
        // Two key lines stay two, so that the upstream client refuses to send them.
        {"first\nsecond\n", "first\nsecond"},
    };
    for (const auto& c : cases) {
        testing::write_file(dir.dir / kKeyCredentialName, c.content);
        std::string error;
        auto key =
            read_key_credential(env_with({{"CREDENTIALS_DIRECTORY", dir.dir.string()}}), &error);
        ASSERT_TRUE(key.has_value()) << error;
        EXPECT_EQ(*key, c.key) << c.content;
        EXPECT_EQ(error, "");
    }
}

TEST(KeyCredential, NoneWithoutADirectoryOrAFile) {
    testing::TempDir dir("vornd-cred");
    for (const auto& env : {env_with({}), env_with({{"CREDENTIALS_DIRECTORY", ""}}),
                            env_with({{"CREDENTIALS_DIRECTORY", dir.dir.string()}})}) {
        std::string error;
        EXPECT_FALSE(read_key_credential(env, &error).has_value());
        EXPECT_EQ(error, "");
    }
}

TEST(KeyCredential, UnusableFilesAreRefusedWithAReasonAndNoWait) {
    testing::TempDir dir("vornd-cred");
    std::string path = dir.path(kKeyCredentialName);
    auto lookup = env_with({{"CREDENTIALS_DIRECTORY", dir.dir.string()}});
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        const char* reason;
    } cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "not a regular file"},
        {"too large", [](const std::string& p) { testing::write_file(p, std::string(4097, 'k')); },
         "larger than 4096"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        c.make(path);
        std::string error;
        EXPECT_FALSE(read_key_credential(lookup, &error).has_value()) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;

        Config out;
        out.API_KEY = "from-env";
        error.clear();
        EXPECT_FALSE(apply_key_credential(lookup, &out, &error)) << c.name;
        EXPECT_FALSE(error.empty());
    }
}

TEST(KeyCredential, WinsOverTheEnvironmentKey) {
    testing::TempDir dir("vornd-cred");
    auto lookup = env_with({{"CREDENTIALS_DIRECTORY", dir.dir.string()}});
    Config out;
    out.API_KEY = "from-env";
    std::string error;
    ASSERT_TRUE(apply_key_credential(lookup, &out, &error)) << error;
    EXPECT_EQ(out.API_KEY, "from-env") << "no credential file: the environment decides";
    testing::write_file(dir.dir / kKeyCredentialName, "from-credential\n");
    ASSERT_TRUE(apply_key_credential(lookup, &out, &error)) << error;
    EXPECT_EQ(out.API_KEY, "from-credential");
}

// A key file of comments only means no key: it wins over VORN_API_KEY like any credential, and
// the empty key it gives is no key, so nothing is ever sent upstream.
TEST(KeyCredential, AFileOfCommentsOnlyIsNoKey) {
    testing::TempDir dir("vornd-cred");
    auto lookup = env_with({{"CREDENTIALS_DIRECTORY", dir.dir.string()}});
    testing::write_file(dir.dir / kKeyCredentialName, "# Put the key here.\n");
    Config out;
    out.API_KEY = "from-env";
    std::string error;
    ASSERT_TRUE(apply_key_credential(lookup, &out, &error)) << error;
    EXPECT_EQ(out.API_KEY, "");
    testing::ConfigOverride settings;
    settings.use(std::move(out));
    EXPECT_FALSE(api_key_present());
}

// The etcd password's credential is read like the key's, from a file of its own: neither takes
// the other's file.
TEST(FleetPasswordCredential, WinsOverTheEnvironmentAndIsNotTheKeys) {
    testing::TempDir dir("vornd-cred");
    auto lookup = env_with({{"CREDENTIALS_DIRECTORY", dir.dir.string()}});
    Config out;
    out.FLEET_PASSWORD = "from-env";
    testing::write_file(dir.dir / kKeyCredentialName, "the-key\n");
    std::string error;
    ASSERT_TRUE(apply_fleet_password_credential(lookup, &out, &error)) << error;
    EXPECT_EQ(out.FLEET_PASSWORD, "from-env");
    testing::write_file(dir.dir / kFleetPasswordCredentialName, "the-password\r\n");
    ASSERT_TRUE(apply_fleet_password_credential(lookup, &out, &error)) << error;
    ASSERT_TRUE(apply_key_credential(lookup, &out, &error)) << error;
    EXPECT_EQ(out.FLEET_PASSWORD, "the-password");
    EXPECT_EQ(out.API_KEY, "the-key");

    // A password has no comment lines: one that begins with '#' is the password.
    testing::write_file(dir.dir / kFleetPasswordCredentialName, "#pass word\n");
    ASSERT_TRUE(apply_fleet_password_credential(lookup, &out, &error)) << error;
    EXPECT_EQ(out.FLEET_PASSWORD, "#pass word");

    std::filesystem::remove(dir.dir / kFleetPasswordCredentialName);
    std::filesystem::create_directory(dir.dir / kFleetPasswordCredentialName);
    EXPECT_FALSE(apply_fleet_password_credential(lookup, &out, &error));
    EXPECT_NE(error.find(kFleetPasswordCredentialName), std::string::npos) << error;
}

TEST(ScrubEnvironment, OverwritesTheValueWhereItLiesThenUnsets) {
    ASSERT_EQ(::setenv("VORND_TEST_SCRUB", "s3cret-value", 1), 0);
    char* entry = nullptr;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VORND_TEST_SCRUB=", 17) == 0) entry = *e;
    }
    ASSERT_NE(entry, nullptr);
    scrub_environment_variable("VORND_TEST_SCRUB");
    EXPECT_EQ(std::getenv("VORND_TEST_SCRUB"), nullptr);
    // setenv's string is leaked by glibc on unsetenv, so its bytes can still be looked at.
    EXPECT_EQ(std::string(entry + 17, 12), std::string(12, '\0'));
}

}  // namespace
}  // namespace vornd
