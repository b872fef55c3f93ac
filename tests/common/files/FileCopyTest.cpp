#include "common/files/FileCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/files/FileOps.h"
#include "common/files/FileSystem.h"
#include "common/files/TreeCopy.h"
#include "common/files/UniqueFd.h"
#include "support/FaultFileSystem.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using kmtest::TFaultFileSystem;
using kmtest::TFsOp;

namespace {

// A small package tree: files at the top and in folders, one large enough
// to take more than one write where the kernel cannot copy.
class TreeCopyFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& [name, content] : Files()) {
            kmtest::WriteTextFile(src / name, content);
        }
        fs::permissions(src / "bin/run", fs::perms(0750));
    }

    static const std::map<std::string, std::string>& Files() {
        static const std::map<std::string, std::string> files = {
            {"a.txt", "a"},
            {"bin/run", "#!/bin/sh\n"},
            {"lib/big.bin", std::string(3 << 20, 'b')},
            {"lib/deep/c.txt", "c"},
            {"lib/deep/empty", ""},
        };
        return files;
    }

    bool Copy() {
        return km::ShellFileOperation(src.string() + "/*", dst.string(), km::FO_COPY, false);
    }

    // Every file the copy left is whole and has its source's mode, and
    // nothing else (a hidden temporary file) is there. Returns how many
    // files it left.
    int CheckLeftWhole() {
        int left = 0;
        if (!fs::exists(dst)) {
            return left;
        }
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dst)) {
            if (entry.is_directory()) {
                continue;
            }
            const std::string name = fs::relative(entry.path(), dst).string();
            const auto file = Files().find(name);
            if (file == Files().end()) {
                ADD_FAILURE() << "left behind: " << name;
                continue;
            }
            EXPECT_EQ(kmtest::ReadTextFile(entry.path()), file->second) << name;
            EXPECT_EQ(fs::status(entry.path()).permissions(), fs::status(src / name).permissions())
                << name;
            ++left;
        }
        return left;
    }

    kmtest::TempDir dir;
    fs::path src = dir.Path() / "work";
    fs::path dst = dir.Path() / "product";
};

// Into folders the copy makes itself, files are written under their own
// names: a failure at any point takes away the file it hit, and leaves every
// other file whole.
TEST_F(TreeCopyFaultTest, AFailureAtAnyPointLeavesNoFilePartWritten) {
    TFaultFileSystem counting;
    {
        const km::TFileSystemScope scope(counting);
        ASSERT_TRUE(Copy());
    }
    ASSERT_EQ(CheckLeftWhole(), static_cast<int>(Files().size()));
    for (const TFsOp op : {TFsOp::Open, TFsOp::Mkdir, TFsOp::CopyRange, TFsOp::Read, TFsOp::Write,
                           TFsOp::Chmod, TFsOp::Utimens}) {
        for (int nth = 1; nth <= counting.Calls(op); ++nth) {
            SCOPED_TRACE(std::string(kmtest::FsOpName(op)) + " #" + std::to_string(nth));
            fs::remove_all(dst);
            TFaultFileSystem faults;
            faults.FailAt(op, nth, EIO);
            {
                const km::TFileSystemScope scope(faults);
                EXPECT_FALSE(Copy());
            }
            EXPECT_TRUE(faults.Fired());
            CheckLeftWhole();
        }
    }
}

// A file system that cannot share a file's bytes is asked once per tree,
// not once per file; any other failure of the attempt is no such answer.
// One folder of two files: one thread copies them, one after the other.
TEST_F(TreeCopyFaultTest, AFileSystemWithoutReflinksIsAskedOncePerTree) {
    fs::create_directories(dst);
    const km::TUniqueFd from(::open((src / "lib").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const km::TUniqueFd to(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [error, asked] :
         {std::pair{EOPNOTSUPP, 1}, std::pair{EXDEV, 1}, std::pair{EINVAL, 1}, std::pair{ENOTTY, 1},
          std::pair{ENOSYS, 1}, std::pair{EIO, 2}}) {
        SCOPED_TRACE(error);
        fs::remove_all(dst / "deep");
        TFaultFileSystem faults;
        faults.FailAt(TFsOp::Clone, 1, error);
        {
            const km::TFileSystemScope scope(faults);
            ASSERT_TRUE(km::CopyEntryAt(from.Get(), "deep", to.Get(), "deep"));
        }
        EXPECT_EQ(kmtest::ReadTextFile(dst / "deep/c.txt"), "c");
        EXPECT_EQ(kmtest::ReadTextFile(dst / "deep/empty"), "");
        // After EIO the second file asks again (and the real file system
        // answers it).
        EXPECT_EQ(faults.Calls(TFsOp::Clone), asked);
    }
}

// Should a name appear in a folder the copy made (nobody else may write
// there, but root may), the file replaces it as a whole as in any folder:
// another link of the file in the way, and what a link in the way points
// to, keep their content.
TEST_F(TreeCopyFaultTest, ANameInTheWayInANewFolderIsReplacedAsAWhole) {
    const fs::path one = dir.Path() / "one";
    const fs::path keep = dir.Path() / "keep";
    const fs::path outside = dir.Path() / "outside.txt";
    kmtest::WriteTextFile(one / "bin/run", "new");
    const std::function<void()> inTheWay[] = {
        [&] {
            kmtest::WriteTextFile(dst / "bin/run", "in the way");
            fs::create_hard_link(dst / "bin/run", keep);
        },
        [&] {
            kmtest::WriteTextFile(outside, "in the way");
            fs::create_symlink(outside, dst / "bin/run");
        },
    };
    for (const std::function<void()>& put : inTheWay) {
        fs::remove_all(dst);
        TFaultFileSystem faults;
        // The first open is the file's source, the second its new name.
        faults.Before(TFsOp::Open, 2, put);
        {
            const km::TFileSystemScope scope(faults);
            ASSERT_TRUE(
                km::ShellFileOperation((one / "*").string(), dst.string(), km::FO_COPY, false));
        }
        EXPECT_FALSE(fs::is_symlink(dst / "bin/run"));
        EXPECT_EQ(kmtest::ReadTextFile(dst / "bin/run"), "new");
        EXPECT_EQ(std::distance(fs::directory_iterator(dst / "bin"), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(kmtest::ReadTextFile(keep), "in the way");
    EXPECT_EQ(kmtest::ReadTextFile(outside), "in the way");
}

// A folder the copy made that someone swaps for a link before the copy
// enters it (a parent others may write): nothing is written where the link
// points.
TEST_F(TreeCopyFaultTest, AFolderItMadeIsNeverEnteredThroughALink) {
    struct TSwapAfterMkdir : TFaultFileSystem {
        fs::path Elsewhere;
        int MkdirAt(int folder, const char* name, mode_t mode) override {
            const int made = TFaultFileSystem::MkdirAt(folder, name, mode);
            if (made == 0 && std::string(name) == "bin") {
                if (::renameat(folder, name, folder, "bin.moved") != 0 ||
                    ::symlinkat(Elsewhere.c_str(), folder, name) != 0) {
                    ADD_FAILURE() << "could not swap the folder";
                }
            }
            return made;
        }
    } swap;
    swap.Elsewhere = dir.Path() / "elsewhere";
    fs::create_directories(swap.Elsewhere);
    {
        const km::TFileSystemScope scope(swap);
        EXPECT_FALSE(Copy());
    }
    EXPECT_TRUE(fs::is_empty(swap.Elsewhere));
}

// A file whose place something else took between the look at it and its
// opening (a FIFO) is refused, whether it is copied on its own or in a
// folder, and never waited on.
TEST_F(TreeCopyFaultTest, AFifoInAFilesPlaceIsRefusedWithoutWaiting) {
    for (const char* name : {"a.txt", "lib/deep/c.txt"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dst);
        const fs::path source = src / name;
        const std::string top = fs::path(name).begin()->string();
        TFaultFileSystem faults;
        faults.Before(TFsOp::Open, 1, [&] {
            fs::remove(source);
            ASSERT_EQ(::mkfifo(source.c_str(), 0644), 0);
        });
        fs::create_directories(dst);
        {
            const km::TUniqueFd from(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const km::TUniqueFd to(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const km::TFileSystemScope scope(faults);
            EXPECT_FALSE(km::CopyEntryAt(from.Get(), top.c_str(), to.Get(), top.c_str()));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / name)));
        fs::remove(source);
        kmtest::WriteTextFile(source, Files().at(name));
    }
}

}  // namespace
