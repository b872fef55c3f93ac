// The trust rule for what the run finds in folders other accounts may
// write: what it may enter, what it may install, and that looking changes
// nothing.

#include "quorbel/integrity/TrustedEntries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/FileTree.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using qb::TSharedTrust;

TEST(TrustedEntries, WhatStandsInASharedFolderIsLookedAtNeverMoved) {
    const kmtest::TempDir dir;
    const fs::path shared = dir.Path() / "config";
    kmtest::MakeTree(shared, {{"own", "/"}, {"file", "x"}, {"elsewhere", "/"}});
    fs::create_directory_symlink(shared / "elsewhere", shared / "link");
    struct TCase {
        const char* name;
        TSharedTrust trust;
        bool needsRoot = false;
    };
    std::vector<TCase> cases = {{"missing", TSharedTrust::Missing},
                                {"own", TSharedTrust::Own},
                                {"file", TSharedTrust::Untrusted},
                                {"link", TSharedTrust::Untrusted}};
    if (::geteuid() == 0) {
        // The shared folder's group is the product's: nobody is in it, an
        // outsider (an account of no group of the product) is not.
        ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
        fs::create_directory(shared / "product-users");
        ASSERT_EQ(::chown((shared / "product-users").c_str(), 65534, 65534), 0);
        fs::create_directory(shared / "outsiders");
        ASSERT_EQ(::chown((shared / "outsiders").c_str(), 54321, 54321), 0);
        cases.push_back({"product-users", TSharedTrust::Product});
        cases.push_back({"outsiders", TSharedTrust::Untrusted});
    }
    const kmtest::Tree before = kmtest::ReadTree(shared);
    const km::TDir held = km::TDir::Open(shared.string());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qb::TSharedFolder found = qb::LookAtSharedFolder(held, c.name);
        EXPECT_EQ(found.Trust, c.trust);
        EXPECT_EQ(found.Held.Valid(),
                  c.trust == TSharedTrust::Own || c.trust == TSharedTrust::Product);
    }
    EXPECT_EQ(kmtest::ReadTree(shared), before);
}

// A waiting archive is opened for unpacking only when nobody but this
// account or root could have put it there; a FIFO does not hold the run.
TEST(TrustedEntries, OnlyAnArchiveNobodyElseCouldHavePutThereIsOpened) {
    const kmtest::TempDir dir;
    kmtest::MakeTree(dir.Path(), {{"own.zip", "PK"}, {"open.zip", "PK"}, {"folder.zip", "/"}});
    fs::permissions(dir.Path() / "open.zip", fs::perms::all);
    fs::create_symlink(dir.Path() / "own.zip", dir.Path() / "link.zip");
    ASSERT_EQ(::mkfifo((dir.Path() / "fifo.zip").c_str(), 0644), 0);
    std::vector<std::pair<const char*, bool>> cases = {
        {"own.zip", true},   {"open.zip", false}, {"folder.zip", false},
        {"link.zip", false}, {"fifo.zip", false}, {"missing.zip", false}};
    if (::geteuid() == 0) {
        kmtest::WriteTextFile(dir.Path() / "theirs.zip", "PK");
        ASSERT_EQ(::chown((dir.Path() / "theirs.zip").c_str(), 65534, 65534), 0);
        cases.emplace_back("theirs.zip", false);
    }
    const km::TDir held = km::TDir::Open(dir.Path().string());
    for (const auto& [name, opened] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qb::OpenTrustedArchive(held, name).Valid(), opened);
    }
}

}  // namespace
