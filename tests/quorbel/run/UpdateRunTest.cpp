// The practice's controls changed by hand (qbupdate --practice): each change
// is kept in the practice's record beside everything else it holds, only
// for the practice's types and where there is a data folder; a record that
// is there but could not be read is never replaced by one that knows
// nothing but the change.

#include "quorbel/run/UpdateRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "StepContext.h"
#include "quorbel/run/PracticeRecord.h"
#include "support/FaultFileSystem.h"

namespace {

using TKind = qb::TPracticeChange::TKind;

class PracticeControlsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(qb::SavePracticeRecord(Config(), Before())); }

    const km::TDir& Config() const { return step.Context().Folders.Config(); }
    const std::string& Project() const { return step.Context().Project; }
    // What the practice's record of dev holds before a change.
    qb::TPracticeRecord Before() const {
        qb::TPracticeRecord record;
        record.Project = Project();
        record.Type = "dev";
        record.Release =
            qb::TRecordedRelease{"20261201", std::string(64, 'a'), "ws1", "2026-12-01T02:00:00Z"};
        record.TakenBack = {{"20261215", "ws2", "2026-12-16T00:00:00Z"}};
        record.Controls = {false, 2, "rc"};
        return record;
    }
    qb::TProblem Change(const std::string& type, const qb::TPracticeChange& change) {
        return qb::ChangePracticeControls(step.Context().Request, step.Context().World, type,
                                          change, {});
    }
    // The record as it is kept now, and what it held before, as text.
    std::string Now() const {
        const std::optional<qb::TPracticeRecord> record =
            qb::LoadPracticeRecord(Config(), Project(), "dev");
        return record ? qb::WritePracticeRecord(*record) : "no record";
    }
    std::string Kept(const qb::TPracticeRecord& record) const {
        return qb::WritePracticeRecord(record);
    }

    qbtest::TStepContext step;
};

TEST_F(PracticeControlsTest, EachChangeIsKeptBesideTheRestOfTheRecord) {
    const struct {
        const char* name;
        qb::TPracticeChange change;
        qb::TPracticeControls controls;
    } cases[] = {
        {"hold", {TKind::Hold, 0, ""}, {true, 2, "rc"}},
        {"defer", {TKind::Defer, 7, ""}, {true, 7, "rc"}},
        {"no deferral", {TKind::Defer, 0, ""}, {true, 0, "rc"}},
        {"a channel", {TKind::Channel, 0, "beta"}, {true, 0, "beta"}},
        {"the common channel", {TKind::Channel, 0, ""}, {true, 0, ""}},
        {"release", {TKind::Unhold, 0, ""}, {false, 0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Change("dev", c.change).Empty());
        qb::TPracticeRecord expected = Before();
        expected.Controls = c.controls;
        EXPECT_EQ(Now(), Kept(expected));
    }
}

TEST_F(PracticeControlsTest, OnlyThePracticesTypesWithADataFolder) {
    const qb::TPracticeChange hold{TKind::Hold, 0, ""};
    EXPECT_EQ(Change("patch", hold).Id, qb::TProblemId::Message);
    EXPECT_EQ(Change("Dev", hold).Id, qb::TProblemId::Message);
    EXPECT_EQ(Now(), Kept(Before()));
    qbtest::TStepContext noData(false);
    EXPECT_EQ(qb::ChangePracticeControls(noData.Context().Request, noData.Context().World, "dev",
                                         hold, {})
                  .Id,
              qb::TProblemId::NoDataFolder);
}

TEST_F(PracticeControlsTest, ARecordThatCannotBeReadIsNotReplaced) {
    const qb::TPracticeChange hold{TKind::Hold, 0, ""};
    // The reads of a change: the record's is the last.
    kmtest::TFaultFileSystem counting;
    {
        const km::TFileSystemScope scope(counting);
        ASSERT_TRUE(Change("dev", {TKind::Unhold, 0, ""}).Empty());
    }
    ASSERT_GE(counting.Calls(kmtest::TFsOp::Read), 1);
    kmtest::TFaultFileSystem failing;
    failing.FailAt(kmtest::TFsOp::Read, counting.Calls(kmtest::TFsOp::Read), EIO);
    qb::TProblem problem;
    {
        const km::TFileSystemScope scope(failing);
        problem = Change("dev", hold);
    }
    EXPECT_TRUE(failing.Fired());
    EXPECT_FALSE(problem.Empty());
    EXPECT_EQ(Now(), Kept(Before()));
}

}  // namespace
