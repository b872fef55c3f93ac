// Package downloads that a stop or a broken line ended: kept for the next
// run when they can be continued, and cleaned up when they cannot.

#include "quorbel/sources/PartialDownload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"
#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

class PartialDownloadTest : public ::testing::Test {
  protected:
    km::TDir PrivateTemp() const { return km::TDir::Open(dir.Path().string()); }
    fs::path Partial() const { return dir.Path() / "partial"; }
    static void Age(const fs::path& file, std::chrono::hours by) {
        const time_t then =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
        const timespec times[2] = {{then, 0}, {then, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    kmtest::TempDir dir;
};

// What an interrupted fetch received, with the validator of its answer, is
// what the next run continues; anything else is gone with the fetch.
TEST_F(PartialDownloadTest, OnlyAContinuableDownloadIsKept) {
    const std::string key = qb::PartialDownloadKey("p", "patch", "http://s/patch.zip", "D1");
    const struct {
        const char* name;
        bool completed;
        std::string validator;
        bool kept;
    } cases[] = {
        {"interrupted, with a validator", false, "\"etag-1\"", true},
        {"interrupted, without one", false, "", false},
        {"completed", true, "\"etag-1\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Partial());
        {
            qb::TPartialDownload partial(PrivateTemp(), key);
            ASSERT_TRUE(partial.Usable());
            kmtest::WriteTextFile(Partial() / (partial.Name() + ".part"), "half");
            partial.State() = {4, c.validator};
            partial.Finish(c.completed);
        }
        qb::TPartialDownload next(PrivateTemp(), key);
        EXPECT_EQ(next.State().Held, c.kept ? 4 : 0);
        EXPECT_EQ(next.State().Validator, c.kept ? c.validator : "");
    }
    // Another package (another digest or date) never continues it.
    EXPECT_NE(key, qb::PartialDownloadKey("p", "patch", "http://s/patch.zip", "D2"));
}

// Parts older than their age, and whatever a run could not finish deleting,
// go at the start of a run; never while another run's download holds the
// folder.
TEST_F(PartialDownloadTest, StalePartsGoUnlessADownloadHoldsTheFolder) {
    kmtest::MakeTree(Partial(), {{"young.part", "x"},
                                 {"young.meta", "\"v\""},
                                 {"old.part", "x"},
                                 {"old.meta", "\"v\""},
                                 {"orphan.part", "x"},
                                 {"leftover", "x"}});
    Age(Partial() / "old.part", std::chrono::hours(24 * 8));
    {
        const km::TUniqueFd held(::open(Partial().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.Get(), LOCK_SH), 0);
        qb::RemoveStalePartialDownloads(PrivateTemp(), std::chrono::hours(24 * 7));
        EXPECT_EQ(kmtest::ReadTree(Partial()).size(), 6u);
    }
    qb::RemoveStalePartialDownloads(PrivateTemp(), std::chrono::hours(24 * 7));
    EXPECT_EQ(kmtest::ReadTree(Partial()),
              (kmtest::Tree{{"young.part", "x"}, {"young.meta", "\"v\""}}));
}

}  // namespace
