// What decides one type on this workstation: the machine's types follow
// the machine's settings; the practice's follow its record, and a machine's
// setting that names them is said to be ignored, never half-applied. What
// the record says stands in the shared folder counts only while the folder
// still holds it.

#include "quorbel/run/TypeState.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "StepContext.h"
#include "quorbel/integrity/FolderDigest.h"
#include "quorbel/model/SettingsNames.h"

namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

class TypeStateTest : public ::testing::Test {
  protected:
    qb::TTypeState StateOf(const std::string& type) {
        return qb::TypeStateOf(Project(), step.settings, step.Context().Folders.Config(), type);
    }
    const std::string& Project() const { return step.Context().Project; }
    // What this machine recorded of type: its release, and one taken back.
    void RecordHere(const std::string& type, const std::string& date, const std::string& banned) {
        step.settings.Values[qb::LastConfigUpdateRegKey(Project(), type)] = date;
        step.settings.Values[qb::RolledBackReleaseRegKey(Project(), type)] = banned;
        step.settings.Values[qb::RolledBackAtRegKey(Project(), type)] = "2026-12-01T00:00:00Z";
    }
    void SetMachine(const char* hold, const char* defer, const char* channel) {
        step.settings.Product[qb::kHoldTypesValue] = hold;
        step.settings.Product[qb::kDeferDaysValue] = defer;
        step.settings.Product[qb::kUpdateChannelValue] = channel;
    }
    // The practice's record of type, with what stands in its folder now.
    qb::TPracticeRecord PracticeRecord(const std::string& type) {
        fs::create_directories(step.ConfigDir() / type);
        kmtest::WriteTextFile(step.ConfigDir() / type / "d.txt", "release 20261210");
        qb::TPracticeRecord record;
        record.Project = Project();
        record.Type = type;
        record.Release = qb::TRecordedRelease{
            "20261210", qb::EntryDigest(step.Context().Folders.Config(), type).value(), "ws1",
            "2026-12-10T02:00:00Z"};
        record.TakenBack = {{"20261205", "ws2", "2026-12-06T00:00:00Z"}};
        record.Controls = {true, 5, "beta"};
        return record;
    }
    void Save(const qb::TPracticeRecord& record) {
        ASSERT_TRUE(qb::SavePracticeRecord(step.Context().Folders.Config(), record));
    }

    qbtest::TStepContext step;
};

TEST_F(TypeStateTest, TheMachinesTypesFollowTheMachinesSettings) {
    RecordHere("patch", "20261201", "20261130");
    SetMachine("dev, patch", " 4 ", "beta");
    // A record of the practice's name for a type of the machine is not read.
    qb::TPracticeRecord record;
    record.Project = Project();
    record.Type = "patch";
    record.Controls = {false, 0, "rc"};
    Save(record);
    const qb::TTypeState state = StateOf("patch");
    EXPECT_FALSE(state.Practice);
    EXPECT_EQ(state.Recorded, "20261201");
    EXPECT_EQ(state.TakenBack, Names{"20261130"});
    EXPECT_EQ(state.TakenBackHere, "2026-12-01T00:00:00Z");
    EXPECT_TRUE(state.IsTakenBack("20261130"));
    EXPECT_FALSE(state.IsTakenBack("20261201"));
    EXPECT_TRUE(state.Held);
    EXPECT_EQ(state.DeferDays, 4);
    EXPECT_EQ(state.Channel, "beta");
    EXPECT_TRUE(state.Ignored.empty());
    EXPECT_FALSE(state.Record);
    EXPECT_FALSE(state.FolderChanged);

    const qb::TTypeState install = StateOf("install");
    EXPECT_FALSE(install.Held);
    EXPECT_EQ(install.Recorded, "");
    EXPECT_TRUE(install.TakenBack.empty());
}

// Only a setting that would have changed something is named: one that is
// no value, or names another type, is simply not there.
TEST_F(TypeStateTest, AMachinesSettingIsNamedAmongTheIgnoredAndNotApplied) {
    const struct {
        const char* hold;
        const char* defer;
        const char* channel;
        Names ignored;
    } cases[] = {
        {"", "", "", {}},
        {"dev", "", "", {"HoldTypes"}},
        {"patch, partner", "", "", {}},
        {"", "3", "", {"DeferDays"}},
        {"", "0", "", {}},
        {"", "three", "", {}},
        {"", "400", "", {}},
        {"", "", "beta", {"UpdateChannel"}},
        {"", "", "Beta!", {}},
        {"patch,dev", "365", "rc-1", {"HoldTypes", "DeferDays", "UpdateChannel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hold) + "|" + c.defer + "|" + c.channel);
        SetMachine(c.hold, c.defer, c.channel);
        for (const bool withRecord : {false, true}) {
            if (withRecord) {
                qb::TPracticeRecord record;
                record.Project = Project();
                record.Type = "dev";
                Save(record);
            }
            const qb::TTypeState state = StateOf("dev");
            EXPECT_TRUE(state.Practice);
            EXPECT_EQ(state.Ignored, c.ignored);
            EXPECT_FALSE(state.Held);
            EXPECT_EQ(state.DeferDays, 0);
            EXPECT_EQ(state.Channel, "");
            EXPECT_EQ(state.Record.has_value(), withRecord);
        }
        fs::remove_all(step.StatusDir());
    }
}

TEST_F(TypeStateTest, ThePracticesRecordDecidesItsTypes) {
    RecordHere("dev", "20261130", "20261120");
    const qb::TPracticeRecord record = PracticeRecord("dev");
    Save(record);
    const qb::TTypeState state = StateOf("dev");
    EXPECT_EQ(state.Recorded, "20261210");
    EXPECT_FALSE(state.FolderChanged);
    // This machine's ban, from before the record, and the practice's.
    EXPECT_EQ(state.TakenBack, (Names{"20261120", "20261205"}));
    EXPECT_EQ(state.TakenBackHere, "2026-12-01T00:00:00Z");
    EXPECT_TRUE(state.Held);
    EXPECT_EQ(state.DeferDays, 5);
    EXPECT_EQ(state.Channel, "beta");
    ASSERT_TRUE(state.Record);
    EXPECT_EQ(*state.Record, record);

    // The other type of the practice has a record of its own, or none.
    const qb::TTypeState partner = StateOf("partner");
    EXPECT_FALSE(partner.Record);
    EXPECT_FALSE(partner.Held);
}

// A folder another hand changed, or that went, holds nothing current: no
// release is recorded for it and it is installed afresh. A record without
// a release leaves this machine's date.
TEST_F(TypeStateTest, WhatTheRecordSaysCountsOnlyWhileTheFolderHoldsIt) {
    step.settings.Values[qb::LastConfigUpdateRegKey(Project(), "partner")] = "20261130";
    const struct {
        const char* name;
        std::function<void()> change;
        const char* recorded;
        bool changed;
    } cases[] = {
        {"as recorded", [] {}, "20261210", false},
        {"a file added",
         [&] { kmtest::WriteTextFile(step.ConfigDir() / "partner" / "new.txt", "x"); }, "", true},
        {"a file changed",
         [&] { kmtest::WriteTextFile(step.ConfigDir() / "partner" / "d.txt", "release 2026121"); },
         "", true},
        {"the folder gone", [&] { fs::remove_all(step.ConfigDir() / "partner"); }, "", true},
        {"a link in its place",
         [&] {
             fs::rename(step.ConfigDir() / "partner", step.ConfigDir() / "elsewhere");
             fs::create_directory_symlink(step.ConfigDir() / "elsewhere",
                                          step.ConfigDir() / "partner");
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(step.ConfigDir() / "partner");
        fs::remove_all(step.ConfigDir() / "elsewhere");
        Save(PracticeRecord("partner"));
        c.change();
        const qb::TTypeState state = StateOf("partner");
        EXPECT_EQ(state.Recorded, c.recorded);
        EXPECT_EQ(state.FolderChanged, c.changed);
    }
    qb::TPracticeRecord noRelease = PracticeRecord("partner");
    noRelease.Release.reset();
    Save(noRelease);
    const qb::TTypeState state = StateOf("partner");
    EXPECT_EQ(state.Recorded, "20261130");
    EXPECT_FALSE(state.FolderChanged);
}

// What is no record of this type of this project is none: the machine's
// settings decide nothing either, as for a practice no run recorded yet.
TEST_F(TypeStateTest, WhatIsNoRecordOfTheTypeIsNone) {
    step.settings.Values[qb::LastConfigUpdateRegKey(Project(), "dev")] = "20261130";
    SetMachine("dev", "", "");
    const std::string file = Project() + ".dev.practice";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"another project's", "qbpractice 1\nproject\tother\ntype\tdev\nhold\n"},
        {"another type's", "qbpractice 1\nproject\t" + Project() + "\ntype\tpartner\nhold\n"},
        {"no record at all", "hold\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(step.StatusDir());
        kmtest::WriteTextFile(step.StatusDir() / file, c.text);
        const qb::TTypeState state = StateOf("dev");
        EXPECT_FALSE(state.Record);
        EXPECT_FALSE(state.Held);
        EXPECT_EQ(state.Recorded, "20261130");
        EXPECT_EQ(state.Ignored, Names{"HoldTypes"});
    }
    qbtest::TStepContext noData(false);
    noData.settings.Values[qb::LastConfigUpdateRegKey(Project(), "dev")] = "20261130";
    const qb::TTypeState state =
        qb::TypeStateOf(Project(), noData.settings, noData.Context().Folders.Config(), "dev");
    EXPECT_FALSE(state.Record);
    EXPECT_EQ(state.Recorded, "20261130");
}

}  // namespace
