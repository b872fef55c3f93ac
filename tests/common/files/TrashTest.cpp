/*
 * Tests the trash, which takes discarded entries out of a config folder and deletes them later.
 * DiscardEntryAt moves an entry into a trash folder while a TTrashScope makes a TTrash current,
 * and deletes it at once when no scope is active. EmptyTrash, TTrash::EmptyInBackground followed
 * by Wait, and RemoveStaleTrash each remove trash folders. RemoveStaleTrash spares the folder of a
 * live trash but deletes one left by a process that exited without emptying it. Every test also
 * checks that a directory link inside a discarded tree is removed while the folder it points to
 * keeps its content.
 */
#include "common/files/Trash.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/Sandbox.h"

namespace fs = std::filesystem;
using kmtest::ReadTextFile;
using kmtest::WriteTextFile;

namespace {

// The trash folders in folder.
std::vector<fs::path> TrashFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Only direct children whose names IsWorkDirName accepts for the trash prefix are counted,
        // so the tests never depend on the exact name a trash folder gets.
        if (km::IsWorkDirName(entry.path().filename().string(), km::kTrashPrefix)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class TrashTest : public ::testing::Test {
  protected:
    // old/a/link points outside the config home, and outside/victim must still read "safe" after
    // every discard and emptying, which shows the link itself was removed and never followed.
    void SetUp() override {
        WriteTextFile(home / "old/a/file.txt", "old");
        WriteTextFile(outside / "victim", "safe");
        fs::create_directory_symlink(outside, home / "old/a/link");
        WriteTextFile(home / "package.zip", "zip");
    }

    kmtest::TempDir dir;
    fs::path home = dir.Path() / "config";
    fs::path outside = dir.Path() / "outside";
};

// Taken entries leave their place at once and stay on the disk until the
// trash is emptied; a link in them is deleted, never followed.
TEST_F(TrashTest, TakenEntriesGoOnlyWhenTheTrashIsEmptied) {
    const km::TDir config = km::TDir::Open(home.string());
    {
        km::TTrash trash;
        const km::TTrashScope scope(trash);
        EXPECT_TRUE(km::DiscardEntryAt(config, "old"));
        EXPECT_TRUE(km::DiscardEntryAt(config, "package.zip"));
        EXPECT_FALSE(fs::exists(home / "old"));
        EXPECT_FALSE(fs::exists(home / "package.zip"));
        const std::vector<fs::path> folders = TrashFolders(home);
        ASSERT_EQ(folders.size(), 1u);
        // Entries are stored under numbers in the order they were discarded: old, taken first,
        // becomes 0 and keeps its inner tree, and package.zip becomes 1.
        EXPECT_EQ(ReadTextFile(folders[0] / "0/a/file.txt"), "old");
        EXPECT_EQ(ReadTextFile(folders[0] / "1"), "zip");
        // While its trash lives, the next run's clean-up leaves it alone.
        km::RemoveStaleTrash(config);
        EXPECT_EQ(TrashFolders(home).size(), 1u);

        EXPECT_TRUE(km::EmptyTrash());
        EXPECT_TRUE(TrashFolders(home).empty());
        // Once the trash has been emptied nothing is left in it, and a second call reports false.
        EXPECT_FALSE(km::EmptyTrash());
    }
    EXPECT_EQ(ReadTextFile(outside / "victim"), "safe");
}

TEST_F(TrashTest, WithoutATrashADiscardDeletesAtOnce) {
    const km::TDir config = km::TDir::Open(home.string());
    // No TTrashScope is active, so the tree is deleted in place and no trash folder is ever made.
    EXPECT_TRUE(km::DiscardEntryAt(config, "old"));
    EXPECT_FALSE(fs::exists(home / "old"));
    EXPECT_TRUE(TrashFolders(home).empty());
    EXPECT_EQ(ReadTextFile(outside / "victim"), "safe");
}

TEST_F(TrashTest, EmptiedInTheBackground) {
    const km::TDir config = km::TDir::Open(home.string());
    km::TTrash trash;
    {
        const km::TTrashScope scope(trash);
        km::DiscardEntryAt(config, "old");
    }
    trash.EmptyInBackground();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The predicate gives up after 30 seconds, so a background empty that never finishes fails the
    // test instead of hanging it.
    ASSERT_TRUE(trash.Wait([&] { return std::chrono::steady_clock::now() > deadline; }));
    EXPECT_TRUE(TrashFolders(home).empty());
    EXPECT_EQ(ReadTextFile(outside / "victim"), "safe");
}

// A process that ends (killed) before it emptied its trash leaves it; the
// next run's clean-up deletes it.
TEST_F(TrashTest, WhatAKilledProcessLeftGoesWithTheNextCleanUp) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        km::TTrash trash;
        const km::TTrashScope scope(trash);
        const km::TDir config = km::TDir::Open(home.string());
        km::DiscardEntryAt(config, "old");
        ::_exit(0);  // no destructor empties it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(TrashFolders(home).size(), 1u);
    // The parent holds no trash of its own, so the child's folder counts as stale and is deleted
    // together with the old tree inside it.
    km::RemoveStaleTrash(km::TDir::Open(home.string()));
    EXPECT_TRUE(TrashFolders(home).empty());
    EXPECT_FALSE(fs::exists(home / "old"));
    EXPECT_EQ(ReadTextFile(outside / "victim"), "safe");
}

}  // namespace
