#include "common/files/PathWalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// A tree with every kind of component a walk may meet, below a folder of
// this account's that nobody else may write.
class PathWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::canonical(dir.Path()).string();
        fs::create_directories(Path("own/deep"));
        kmtest::WriteTextFile(Path("own/file"), "content");
        ::chmod(Path("own/file").c_str(), 0600);
        kmtest::WriteTextFile(Path("own/group-writable"), "x");
        ::chmod(Path("own/group-writable").c_str(), 0620);
        fs::create_symlink(Path("own/file"), Path("own/link-to-file"));
        fs::create_directory_symlink(Path("own"), Path("link-to-own"));
        fs::create_directory_symlink("own/deep", Path("relative-link"));
        fs::create_directories(Path("open"));
        ::chmod(Path("open").c_str(), 0777);
        kmtest::WriteTextFile(Path("open/file"), "x");
        ::chmod(Path("open/file").c_str(), 0600);
        fs::create_directories(Path("sticky"));
        ::chmod(Path("sticky").c_str(), 01777);
        kmtest::WriteTextFile(Path("sticky/file"), "x");
        ::chmod(Path("sticky/file").c_str(), 0600);
    }
    std::string Path(const std::string& relative) const { return root + "/" + relative; }

    kmtest::TempDir dir;
    std::string root;
};

// What a walk from "/" accepts and refuses, and why: the table of paths a
// person or the settings may name.
TEST_F(PathWalkTest, FromTheRootEveryComponentCounts) {
    using namespace km;
    const struct {
        const char* path;
        unsigned flags;
        int error;
        const char* reached;  // below root; "" for none
        const char* missing;
    } cases[] = {
        {"own", kWalkOwnerRule | kWalkFolder, 0, "own", ""},
        {"own/file", kWalkOwnerRule | kWalkRegularFile, 0, "own/file", ""},
        {"own/./deep/../file", kWalkOwnerRule | kWalkRegularFile, 0, "own/file", ""},
        {"own/link-to-file", kWalkOwnerRule | kWalkRegularFile, ELOOP, "", ""},  // last
        {"link-to-own/file", kWalkOwnerRule | kWalkRegularFile, ELOOP, "", ""},  // middle
        {"link-to-own/file", kWalkRegularFile, ELOOP, "", ""},  // without the rule too
        {"link-to-own/file", kWalkOwnerRule | kWalkTrustedLinks | kWalkRegularFile, 0, "own/file",
         ""},
        {"relative-link/x", kWalkOwnerRule | kWalkTrustedLinks | kWalkMissingOk, 0, "own/deep",
         "x"},
        {"open/file", kWalkOwnerRule | kWalkRegularFile, EPERM, "", ""},  // others write on the way
        {"open/file", kWalkRegularFile, 0, "open/file", ""},
        {"sticky/file", kWalkOwnerRule | kWalkRegularFile, 0, "sticky/file", ""},
        {"sticky/file", kWalkOwnerRule | kWalkNoStickyParents | kWalkRegularFile, EPERM, "", ""},
        {"sticky", kWalkOwnerRule | kWalkFolder, EPERM, "", ""},  // used itself
        {"sticky", kWalkOwnerRule | kWalkFolder | kWalkLastIsParent, 0, "sticky", ""},
        {"sticky/not-yet", kWalkOwnerRule | kWalkMissingOk | kWalkLastIsParent, EPERM, "", ""},
        {"own/not/yet", kWalkOwnerRule | kWalkMissingOk, 0, "own", "not/yet"},
        {"own/group-writable", kWalkOwnerRule | kWalkRegularFile, EPERM, "", ""},
        {"own/file/below", kWalkOwnerRule, ENOTDIR, "", ""},
        {"own/file", kWalkOwnerRule | kWalkFolder, ENOTDIR, "", ""},
        {"own", kWalkOwnerRule | kWalkRegularFile, EISDIR, "", ""},
        {"own/missing", kWalkOwnerRule | kWalkFolder, ENOENT, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const TWalkResult walk = WalkPath(Path(c.path), c.flags);
        EXPECT_EQ(walk.Error, c.error) << walk.Why;
        EXPECT_EQ(walk.Fd.Valid(), c.error == 0);
        EXPECT_EQ(walk.Why.empty(), c.error == 0) << walk.Why;
        if (c.error == 0) {
            EXPECT_EQ(walk.Path, Path(c.reached));
            EXPECT_EQ(walk.Missing, c.missing);
        }
    }
    // ".." never leads above the root.
    const TWalkResult above = WalkPath("/../.." + Path("own"), kWalkOwnerRule | kWalkFolder);
    EXPECT_TRUE(above.Ok()) << above.Why;
    EXPECT_EQ(above.Path, Path("own"));
    EXPECT_EQ(WalkPath("relative/path", 0).Error, EINVAL);
    EXPECT_EQ(WalkPath(std::string("/tmp\0/x", 7), 0).Error, EINVAL);
}

// The handle is the very entry that was checked: a folder open for reading
// its names, a file for its content.
TEST_F(PathWalkTest, TheHandleIsWhatWasChecked) {
    using namespace km;
    const TWalkResult file = WalkPath(Path("own/file"), kWalkOwnerRule | kWalkRegularFile);
    ASSERT_TRUE(file.Ok()) << file.Why;
    char buffer[16] = {};
    EXPECT_EQ(::read(file.Fd.Get(), buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer), "content");
    const TWalkResult folder = WalkPath(Path("own"), kWalkOwnerRule | kWalkFolder);
    ASSERT_TRUE(folder.Ok()) << folder.Why;
    struct stat st {};
    EXPECT_EQ(::fstatat(folder.Fd.Get(), "file", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_GE(::fcntl(folder.Fd.Get(), F_GETFL), 0);
    EXPECT_EQ(::fcntl(folder.Fd.Get(), F_GETFL) & O_PATH, 0);
}

// Missing folders are made, and what was made is said, outermost first.
TEST_F(PathWalkTest, MakesWhatIsMissing) {
    using namespace km;
    const TWalkResult made =
        WalkPath(Path("sticky/new/deeper"), kWalkOwnerRule | kWalkFolder | kWalkMakeFolders, 0700);
    ASSERT_TRUE(made.Ok()) << made.Why;
    EXPECT_EQ(made.Made, (std::vector<std::string>{Path("sticky/new"), Path("sticky/new/deeper")}));
    EXPECT_EQ(fs::status(Path("sticky/new/deeper")).permissions() & fs::perms::all,
              fs::perms::owner_all);
    const TWalkResult again = WalkPath(Path("sticky/new/deeper"), kWalkFolder | kWalkMakeFolders);
    ASSERT_TRUE(again.Ok()) << again.Why;
    EXPECT_TRUE(again.Made.empty());
    // Below a folder others may write, nothing is made for a walk that
    // trusts nothing it did not check.
    EXPECT_EQ(WalkPath(Path("open/new"), kWalkOwnerRule | kWalkFolder | kWalkMakeFolders).Error,
              EPERM);
    EXPECT_FALSE(fs::exists(Path("open/new")));
}

// What other accounts own counts for nothing: a folder, a link of theirs
// (even to a folder of ours), anything below them.
TEST_F(PathWalkTest, AnotherAccountsEntriesAreRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root gives entries away";
    }
    using namespace km;
    fs::create_directories(Path("theirs"));
    ASSERT_EQ(::chown(Path("theirs").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(Path("own"), Path("their-link"));
    ASSERT_EQ(::lchown(Path("their-link").c_str(), 65534, 65534), 0);
    kmtest::WriteTextFile(Path("own/their-file"), "x");
    ASSERT_EQ(::chown(Path("own/their-file").c_str(), 65534, 65534), 0);
    for (const char* path : {"theirs", "theirs/below", "their-link/file", "own/their-file"}) {
        SCOPED_TRACE(path);
        const TWalkResult walk = WalkPath(
            Path(path), kWalkOwnerRule | kWalkTrustedLinks | kWalkMissingOk | kWalkMakeFolders);
        EXPECT_EQ(walk.Error, EPERM) << walk.Why;
        EXPECT_NE(walk.Why.find("belongs to another account"), std::string::npos) << walk.Why;
    }
    EXPECT_TRUE(fs::is_empty(Path("theirs")));
    // Without the rule, an owner is nobody's business.
    EXPECT_TRUE(WalkPath(Path("theirs"), kWalkFolder).Ok());
}

// Below a held folder a walk never leaves it and never follows a link.
TEST_F(PathWalkTest, BeneathAFolderNeverOut) {
    using namespace km;
    const TWalkResult top = WalkPath(root, kWalkFolder);
    ASSERT_TRUE(top.Ok()) << top.Why;
    const struct {
        const char* path;
        unsigned flags;
        int error;
        const char* reached;
    } cases[] = {
        {"own/deep", kWalkFolder, 0, "own/deep"},
        {"/own//deep/", kWalkFolder, EXDEV, ""},
        {"own//./deep/", kWalkFolder, 0, "own/deep"},
        {"", kWalkFolder, 0, ""},
        {"own/../own", kWalkFolder, EXDEV, ""},
        {"link-to-own", kWalkFolder, ELOOP, ""},
        {"relative-link", kWalkOwnerRule | kWalkTrustedLinks | kWalkFolder, ELOOP, ""},
        {"own/file", kWalkRegularFile, 0, "own/file"},
        {"open/file", kWalkOwnerRule | kWalkRegularFile, EPERM, ""},
        {"open/file", kWalkRegularFile, 0, "open/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const TWalkResult walk = WalkBeneath(top.Fd.Get(), c.path, c.flags);
        EXPECT_EQ(walk.Error, c.error) << walk.Why;
        if (c.error == 0) {
            EXPECT_EQ(walk.Path, c.reached);
        }
    }
    const TWalkResult made =
        WalkBeneath(top.Fd.Get(), "own/a/b", kWalkFolder | kWalkMakeFolders, 0700);
    ASSERT_TRUE(made.Ok()) << made.Why;
    EXPECT_EQ(made.Made, (std::vector<std::string>{"own/a", "own/a/b"}));
    EXPECT_TRUE(fs::is_directory(Path("own/a/b")));
}

}  // namespace
