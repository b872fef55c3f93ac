// The practice's id: made once, kept in the practice's status folder where
// every workstation finds the same one (this machine's settings where there
// is no data folder, or the folder cannot keep it), and only ever 32
// hexadecimal digits: what a product user or a broken disk left in its
// place is nobody's id and is replaced, never followed or taken.

#include "quorbel/run/PracticeId.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "StepContext.h"
#include "quorbel/model/SettingsNames.h"
#include "support/FaultFileSystem.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

bool IsId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What is not an id, as the file or the machine's value holds it.
const struct {
    const char* name;
    std::string text;
    // No id as a file only: the machine's value is no file to bound.
    bool fileOnly = false;
} kNoIds[] = {
    {"empty", ""},
    {"capitals", "0123456789ABCDEF0123456789ABCDEF\n"},
    {"a digit short", std::string(kId).substr(1) + "\n"},
    {"a digit more", std::string(kId) + "0\n"},
    {"a space after it", std::string(kId) + " \n"},
    {"a carriage return", std::string(kId) + "\r\n"},
    {"a NUL inside",
     std::string(kId).substr(0, 16) + std::string(1, '\0') + std::string(kId).substr(17) + "\n"},
    {"not hexadecimal", std::string(31, 'a') + "g\n"},
    {"a line before it", "\n" + std::string(kId) + "\n"},
    {"an id and more than an id file holds", std::string(kId) + "\n" + std::string(300, 'x'), true},
};

class PracticeIdTest : public ::testing::Test {
  protected:
    fs::path IdFile() const { return step.StatusDir() / "practice.id"; }
    void WriteIdFile(const std::string& text) const {
        fs::create_directories(step.StatusDir());
        kmtest::WriteTextFile(IdFile(), text);
    }
    const qb::TRunContext& Context() const { return step.Context(); }
    std::string MachinesId() { return step.settings.Read(qb::kPracticeIdValue, ""); }

    qbtest::TStepContext step;
};

TEST_F(PracticeIdTest, MadeOnceInTheStatusFolderAndKept) {
    EXPECT_FALSE(qb::KeptPracticeId(Context()));
    EXPECT_FALSE(fs::exists(step.StatusDir()));  // asking makes nothing
    const std::string id = qb::PracticeId(Context());
    EXPECT_TRUE(IsId(id)) << id;
    EXPECT_EQ(kmtest::ReadTextFile(IdFile()), id + "\n");
    EXPECT_EQ(qb::KeptPracticeId(Context()), id);
    EXPECT_EQ(qb::PracticeId(Context()), id);
    EXPECT_TRUE(step.settings.Values.empty());
    // Another practice makes another.
    qbtest::TStepContext other;
    EXPECT_NE(qb::PracticeId(other.Context()), id);
}

// Every workstation of the practice reads the folder's id, whatever its own
// settings hold from a time without a data folder.
TEST_F(PracticeIdTest, TheFoldersIdIsEveryWorkstations) {
    WriteIdFile(std::string(kId) + "\nwhat follows the first line\n");
    step.settings.Values[qb::kPracticeIdValue] = "ffffffffffffffffffffffffffffffff";
    EXPECT_EQ(qb::KeptPracticeId(Context()), kId);
    EXPECT_EQ(qb::PracticeId(Context()), kId);
    EXPECT_EQ(MachinesId(), "ffffffffffffffffffffffffffffffff");
}

TEST_F(PracticeIdTest, AFileThatHoldsNoIdIsReplacedByANewId) {
    for (const auto& c : kNoIds) {
        SCOPED_TRACE(c.name);
        WriteIdFile(c.text);
        EXPECT_FALSE(qb::KeptPracticeId(Context()));
        const std::string id = qb::PracticeId(Context());
        EXPECT_TRUE(IsId(id)) << id;
        EXPECT_NE(id, kId);
        EXPECT_EQ(kmtest::ReadTextFile(IdFile()), id + "\n");
        EXPECT_EQ(qb::KeptPracticeId(Context()), id);
        EXPECT_TRUE(step.settings.Values.empty());
    }
}

// A link where the id or its folder should be is never followed: what it
// leads to is neither taken nor changed.
TEST_F(PracticeIdTest, LinksToAnIdAreNotFollowed) {
    const fs::path elsewhere = step.sandbox.Root() / "elsewhere";
    fs::create_directories(elsewhere);
    kmtest::WriteTextFile(elsewhere / "practice.id", std::string(kId) + "\n");
    {
        SCOPED_TRACE("the file a link");
        fs::create_directories(step.StatusDir());
        fs::create_symlink(elsewhere / "practice.id", IdFile());
        EXPECT_FALSE(qb::KeptPracticeId(Context()));
        const std::string id = qb::PracticeId(Context());
        EXPECT_NE(id, kId);
        EXPECT_FALSE(fs::is_symlink(IdFile()));
        EXPECT_EQ(kmtest::ReadTextFile(IdFile()), id + "\n");
    }
    {
        SCOPED_TRACE("the folder a link");
        fs::remove_all(step.StatusDir());
        fs::create_directory_symlink(elsewhere, step.StatusDir());
        EXPECT_FALSE(qb::KeptPracticeId(Context()));
        const std::string id = qb::PracticeId(Context());
        EXPECT_NE(id, kId);
        EXPECT_FALSE(fs::is_symlink(step.StatusDir()));
        EXPECT_EQ(kmtest::ReadTextFile(IdFile()), id + "\n");
    }
    EXPECT_EQ(kmtest::ReadTextFile(elsewhere / "practice.id"), std::string(kId) + "\n");
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "practice.id");
}

// Two workstations make an id at the same moment: the first one kept is
// the practice's, for the second too.
TEST_F(PracticeIdTest, TheFirstWorkstationsIdWins) {
    fs::create_directories(step.StatusDir());
    // The other's id lands while this one's is staged, before it is put in
    // place.
    kmtest::TFaultFileSystem files;
    files.Before(kmtest::TFsOp::Fsync, 1, [&] { WriteIdFile(std::string(kId) + "\n"); });
    {
        const km::TFileSystemScope scope(files);
        EXPECT_EQ(qb::PracticeId(Context()), kId);
    }
    EXPECT_GE(files.Calls(kmtest::TFsOp::Fsync), 1);
    EXPECT_EQ(kmtest::ReadTextFile(IdFile()), std::string(kId) + "\n");
}

// Where the folder cannot keep one (a full disk, a folder that cannot be
// made), this machine keeps the id, and the same one serves the next run.
TEST_F(PracticeIdTest, AFolderThatCannotKeepItLeavesItToTheMachine) {
    const struct {
        const char* name;
        kmtest::TFsOp op;
        int error;
    } cases[] = {
        {"a full disk", kmtest::TFsOp::Write, ENOSPC},
        {"no status folder", kmtest::TFsOp::Mkdir, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        step.settings.Values.clear();
        fs::remove_all(step.StatusDir());
        kmtest::TFaultFileSystem files;
        files.FailAt(c.op, 1, c.error, true);
        const km::TFileSystemScope scope(files);
        const std::string id = qb::PracticeId(Context());
        EXPECT_TRUE(files.Fired());
        EXPECT_TRUE(IsId(id)) << id;
        EXPECT_EQ(MachinesId(), id);
        EXPECT_EQ(qb::PracticeId(Context()), id);
        EXPECT_FALSE(fs::exists(IdFile()));
    }
}

TEST(PracticeIdWithoutDataFolder, TheMachinesValueKeepsItAndNothingElseIsAnId) {
    qbtest::TStepContext step(false);
    EXPECT_FALSE(qb::KeptPracticeId(step.Context()));
    const std::string id = qb::PracticeId(step.Context());
    EXPECT_TRUE(IsId(id)) << id;
    EXPECT_EQ(step.settings.Read(qb::kPracticeIdValue, ""), id);
    EXPECT_EQ(qb::KeptPracticeId(step.Context()), id);
    EXPECT_EQ(qb::PracticeId(step.Context()), id);
    for (const auto& c : kNoIds) {
        if (c.fileOnly) {
            continue;
        }
        SCOPED_TRACE(c.name);
        step.settings.Values[qb::kPracticeIdValue] = c.text;
        EXPECT_FALSE(qb::KeptPracticeId(step.Context()));
        const std::string made = qb::PracticeId(step.Context());
        EXPECT_TRUE(IsId(made)) << made;
        EXPECT_EQ(step.settings.Read(qb::kPracticeIdValue, ""), made);
    }
}

}  // namespace
