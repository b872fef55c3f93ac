#include "common/files/TrustedPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Which folders named by the environment count: only those no other
// account could have chosen or could change.
TEST(TrustedPath, OnlyFoldersNoOtherAccountControls) {
    const kmtest::TempDir dir;  // this user's, 0700
    const fs::path own = dir.Path() / "own";
    fs::create_directories(own);
    fs::create_directories(dir.Path() / "open");
    ::chmod((dir.Path() / "open").c_str(), 0777);
    fs::create_directory_symlink(dir.Path() / "open", dir.Path() / "link-to-open");
    kmtest::WriteTextFile(own / "program", "#!/bin/sh\n");
    ::chmod((own / "program").c_str(), 0755);
    kmtest::WriteTextFile(own / "group-writable", "#!/bin/sh\n");
    ::chmod((own / "group-writable").c_str(), 0775);
    struct TCase {
        std::string path;
        bool parentOnly;
        bool trusted;
    };
    const TCase cases[] = {
        {own.string(), false, true},
        {(own / "not/made/yet").string(), false, true},  // made in a folder only we write
        {(own / "program").string(), false, true},
        {(own / "group-writable").string(), false, false},  // what it names counts too
        {"/tmp", true, true},                               // sticky, as a parent
        {"/tmp", false, false},                             // sticky, used itself
        {"/tmp/kelmirath-not-made-yet", true, false},       // anybody could make it first
        {(dir.Path() / "open").string(), false, false},     // writable by all
        {(dir.Path() / "open/below").string(), false, false},
        {(dir.Path() / "link-to-open").string(), false, false},  // a link resolves
        {"relative/path", false, false},
    };
    for (const TCase& c : cases) {
        std::string why;
        EXPECT_EQ(km::IsTrustedPath(c.path, c.parentOnly, &why), c.trusted)
            << c.path << ": " << why;
    }
    if (::geteuid() == 0) {
        const fs::path foreign = dir.Path() / "foreign";
        fs::create_directories(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(km::IsTrustedPath(foreign.string(), false));
        EXPECT_FALSE(km::IsTrustedPath((foreign / "home").string(), false));
        const kmtest::ScopedEnv home("HOME", foreign.string());
        EXPECT_FALSE(km::TrustedEnvPath("HOME"));
        // A link of another account that leads to a folder of ours: what it
        // names is theirs to change at any moment.
        const fs::path theirLink = dir.Path() / "their-link";
        fs::create_directory_symlink(own, theirLink);
        ASSERT_EQ(::lchown(theirLink.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(km::IsTrustedPath(theirLink.string(), false));
        EXPECT_FALSE(km::IsTrustedPath((theirLink / "below").string(), true));
    }
}

// What is used is the resolved path, never the name that was checked: a
// link swapped afterwards changes nothing.
TEST(TrustedPath, TheResolvedPathIsWhatCounts) {
    const kmtest::TempDir dir;
    const fs::path own = dir.Path() / "own";
    fs::create_directories(own / "deep");
    fs::create_directory_symlink(own, dir.Path() / "link");
    fs::create_directory_symlink("own/deep", dir.Path() / "relative");
    const std::string real = fs::canonical(own).string();
    EXPECT_EQ(km::ResolveTrustedPath((dir.Path() / "link").string(), false), real);
    EXPECT_EQ(km::ResolveTrustedPath((dir.Path() / "link/./deep/../deep").string(), false),
              real + "/deep");
    EXPECT_EQ(km::ResolveTrustedPath((dir.Path() / "relative/later").string(), false),
              real + "/deep/later");
    const kmtest::ScopedEnv tmp("TMPDIR", (dir.Path() / "link").string());
    EXPECT_EQ(km::TrustedEnvPath("TMPDIR", true), real);
}

}  // namespace
