#include "common/files/StagedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"
#include "support/FaultFileSystem.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using kmtest::TFsOp;

class StagedFileTest : public ::testing::Test {
  protected:
    void SetUp() override { folder.Reset(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY)); }
    std::string Read(const std::string& name) const {
        return kmtest::ReadTextFile(dir.Path() / name);
    }
    size_t Entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir.Path()), {}));
    }

    kmtest::TempDir dir;
    km::TUniqueFd folder;
};

// A whole file written in one step, replacing what stood there as a whole:
// whoever had the old one open keeps it.
TEST_F(StagedFileTest, WritesAWholeFileInOneStep) {
    ASSERT_EQ(km::WriteStagedFile(folder.Get(), "status", "first", 0640), 0);
    EXPECT_EQ(Read("status"), "first");
    EXPECT_EQ(fs::status(dir.Path() / "status").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const km::TUniqueFd old(::open((dir.Path() / "status").c_str(), O_RDONLY));
    ASSERT_EQ(km::WriteStagedFile(folder.Get(), "status", "second", 0644), 0);
    EXPECT_EQ(Read("status"), "second");
    char buffer[8] = {};
    EXPECT_EQ(::read(old.Get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "first");
    EXPECT_EQ(km::WriteStagedFile(folder.Get(), "status", "third", 0644, false), EEXIST);
    EXPECT_EQ(Read("status"), "second");
    EXPECT_EQ(Entries(), 1u);
}

// The content reaches the disk before the name, the name right after: a
// clean write syncs the file and then its folder. Any failure on the way
// leaves the old file as it was and nothing of the new one.
TEST_F(StagedFileTest, SyncsTheFileThenTheFolderAndAFailureLeavesTheOldFile) {
    kmtest::WriteTextFile(dir.Path() / "status", "old");
    {
        kmtest::TFaultFileSystem counting;
        const km::TFileSystemScope scope(counting);
        ASSERT_EQ(km::WriteStagedFile(folder.Get(), "status", "new", 0644), 0);
        EXPECT_EQ(counting.Calls(TFsOp::Fsync), 2);
    }
    EXPECT_EQ(Read("status"), "new");
    kmtest::WriteTextFile(dir.Path() / "status", "old");
    for (const TFsOp op :
         {TFsOp::Open, TFsOp::Write, TFsOp::Chmod, TFsOp::Fsync, TFsOp::Link, TFsOp::Rename}) {
        SCOPED_TRACE(kmtest::FsOpName(op));
        kmtest::TFaultFileSystem faults;
        faults.FailAt(op, 1, EIO, true);
        {
            const km::TFileSystemScope scope(faults);
            EXPECT_NE(km::WriteStagedFile(folder.Get(), "status", "new", 0644), 0);
        }
        EXPECT_TRUE(faults.Fired());
        EXPECT_EQ(Read("status"), "old");
        EXPECT_EQ(Entries(), 1u);
    }
    // Only the folder's sync failed: the file is in place, and the caller
    // hears that its name may not outlive a crash.
    kmtest::TFaultFileSystem folderSync;
    folderSync.FailAt(TFsOp::Fsync, 2, EIO);
    {
        const km::TFileSystemScope scope(folderSync);
        EXPECT_EQ(km::WriteStagedFile(folder.Get(), "status", "new", 0644), EIO);
    }
    EXPECT_EQ(Read("status"), "new");
}

// A file that a library wrote under a staged name is put in place as one
// written here would be, or goes when it is not.
TEST_F(StagedFileTest, AnAdoptedFileIsPutInPlaceOrGoes) {
    kmtest::WriteTextFile(dir.Path() / ".package.new", "package");
    {
        km::TStagedFile staged;
        ASSERT_EQ(staged.Adopt(folder.Get(), ".package.new"), 0);
        ASSERT_EQ(staged.CommitDurably("package", true), 0);
    }
    EXPECT_EQ(Read("package"), "package");
    EXPECT_FALSE(fs::exists(dir.Path() / ".package.new"));
    kmtest::WriteTextFile(dir.Path() / ".package.new", "not put in place");
    {
        km::TStagedFile staged;
        ASSERT_EQ(staged.Adopt(folder.Get(), ".package.new"), 0);
    }
    EXPECT_FALSE(fs::exists(dir.Path() / ".package.new"));
    EXPECT_EQ(Read("package"), "package");
    km::TStagedFile missing;
    EXPECT_EQ(missing.Adopt(folder.Get(), ".missing.new"), ENOENT);
}

}  // namespace
