// When a release on offer is due: the vendor's waves place the practice, a
// halt stops it for everyone not on it, and a deferral counts days from the
// wave or from when the release was first seen, kept where every
// workstation of the practice (its types) or this machine (the others)
// finds it again. Times are UTC whatever the machine's zone, and a clock
// that went back or a kept time that is none never brings a release early.

#include "quorbel/run/ReleaseTiming.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "StepContext.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/run/PracticeId.h"
#include "quorbel/run/PracticeRecord.h"
#include "support/FaultFileSystem.h"

namespace {

namespace fs = std::filesystem;

// A practice whose place is 7 in the patch's waves of kDate, 58 in dev's.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kDate = "20261220";
constexpr int kPatchPlace = 7;
constexpr const char* kNow = "2026-12-20T08:00:00Z";

qb::TConfigInfoXmlData Entry(const std::string& waves = "", const std::string& start = "") {
    qb::TConfigInfoXmlData entry;
    entry.Date = kDate;
    entry.Url = "patch.zip";
    if (!waves.empty()) {
        entry.Rollout = {true, false, start, qb::ParseWaves(waves).value()};
    }
    return entry;
}

qb::TTypeState State(const std::string& type, int deferDays = 0) {
    qb::TTypeState state;
    state.Type = type;
    state.Practice = qb::IsPracticeType(type);
    state.DeferDays = deferDays;
    return state;
}

class ReleaseTimingTest : public ::testing::Test {
  protected:
    void SetUp() override { step.clock.Set(kNow); }

    // The practice's id kept as a workstation of it made it.
    void KeepId(qbtest::TStepContext& in) const {
        fs::create_directories(in.StatusDir());
        kmtest::WriteTextFile(in.StatusDir() / "practice.id", std::string(kId) + "\n");
    }
    static bool IdMade(qbtest::TStepContext& in) {
        return fs::exists(in.StatusDir() / "practice.id") ||
               in.settings.Values.contains(qb::kPracticeIdValue);
    }
    qb::TReleaseTiming Timing(const qb::TTypeState& state, const qb::TConfigInfoXmlData& entry) {
        return qb::ReleaseTimingOf(step.Context(), state, entry);
    }
    std::string FirstSeenHere(const std::string& type) {
        return step.settings.Read(qb::FirstSeenRegKey(step.Context().Project, type), "");
    }

    qbtest::TStepContext step;
};

TEST_F(ReleaseTimingTest, WithoutWavesOrDeferralItIsDueAndNothingIsReadOrKept) {
    qb::TConfigInfoXmlData critical = Entry("100@6d", "2026-12-20T07:00:00Z");
    critical.Critical = true;
    const struct {
        const char* name;
        qb::TTypeState state;
        qb::TConfigInfoXmlData entry;
        const char* deferCritical;
    } cases[] = {
        {"the machine's type", State("patch"), Entry(), ""},
        {"the practice's type", State("dev"), Entry(), ""},
        {"a critical release skips its waves", State("patch"), critical, ""},
        {"a critical release is not deferred", State("patch", 5), critical, "0"},
        {"nor the practice's", State("partner", 5), critical, " 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        step.settings.Product[qb::kDeferCriticalValue] = c.deferCritical;
        const qb::TReleaseTiming timing = Timing(c.state, c.entry);
        EXPECT_TRUE(timing.Due);
        EXPECT_EQ(timing.Place, -1);
        EXPECT_EQ(timing.Percent, -1);
        EXPECT_EQ(timing.DueAt, "");
        EXPECT_EQ(timing.DeferDays, 0);
        EXPECT_FALSE(IdMade(step));
        EXPECT_TRUE(step.settings.Values.empty());
        EXPECT_FALSE(fs::exists(step.StatusDir()));
    }
}

// The practice's place against the waves' times, to the second; a start
// that is no time is no start.
TEST_F(ReleaseTimingTest, AWaveMakesItDueFromItsOwnSecondOn) {
    KeepId(step);
    ASSERT_EQ(qb::PracticePlace(kId, "patch", kDate), kPatchPlace);
    const struct {
        const char* name;
        const char* waves;
        const char* start;
        bool due;
        int percent;
        // When it will be due, and when the wave it is at ends ("" when due).
        const char* dueAt;
        const char* waveEndsAt;
    } cases[] = {
        {"a start in the future", "10@0m,100@1d", "2026-12-21T00:00:00Z", false, 0,
         "2026-12-21T00:00:00Z", "2026-12-21T00:00:00Z"},
        {"its wave begins this second", "7@0m,8@1h", "2026-12-20T07:00:00Z", true, 8, "", ""},
        {"its wave begins next second", "7@0m,8@1h", "2026-12-20T07:00:01Z", false, 7,
         "2026-12-20T08:00:01Z", "2026-12-20T08:00:01Z"},
        {"a wave of its own percent does not reach it", "7@0m", "2026-12-01T00:00:00Z", false, 7,
         "", ""},
        {"a later wave reaches it", "1@0m,50@1d,100@6d", "2026-12-18T00:00:00Z", true, 50, "", ""},
        {"a start that is no time", "100@0m", "2026-12-20 07:00:00Z", false, 0, "", ""},
        {"a start the clock cannot reach", "100@0m", "3000-01-01T00:00:00Z", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qb::TReleaseTiming timing = Timing(State("patch"), Entry(c.waves, c.start));
        EXPECT_EQ(timing.Due, c.due);
        EXPECT_EQ(timing.Place, kPatchPlace);
        EXPECT_EQ(timing.Percent, c.percent);
        EXPECT_FALSE(timing.Halted);
        EXPECT_EQ(timing.DueAt, c.dueAt);
        EXPECT_EQ(timing.WaveEndsAt, c.waveEndsAt);
        EXPECT_EQ(timing.DeferDays, 0);
    }
}

// The release taken back by the vendor: due for nobody new, critical or
// not; its place is said where the practice has an id, and none is made
// for it.
TEST_F(ReleaseTimingTest, AHaltedReleaseIsDueForNobodyAndMakesNoId) {
    for (const bool critical : {false, true}) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(std::string(critical ? "critical" : "") + (kept ? " with an id" : ""));
            qbtest::TStepContext here;
            here.clock.Set(kNow);
            if (kept) {
                KeepId(here);
            }
            qb::TConfigInfoXmlData entry = Entry("100@0m", "2026-12-01T00:00:00Z");
            entry.Rollout.Halted = true;
            entry.Critical = critical;
            const qb::TReleaseTiming timing =
                qb::ReleaseTimingOf(here.Context(), State("dev", 3), entry);
            EXPECT_FALSE(timing.Due);
            EXPECT_TRUE(timing.Halted);
            EXPECT_EQ(timing.DueAt, "");
            EXPECT_EQ(timing.Place, kept ? qb::PracticePlace(kId, "dev", kDate) : -1);
            EXPECT_EQ(IdMade(here), kept);
        }
    }
}

TEST_F(ReleaseTimingTest, AWaveMakesThePracticesIdWhereThereIsNone) {
    const qb::TReleaseTiming timing = Timing(State("patch"), Entry("100@0m", kNow));
    const std::optional<std::string> id = qb::KeptPracticeId(step.Context());
    ASSERT_TRUE(id);
    EXPECT_EQ(timing.Place, qb::PracticePlace(*id, "patch", kDate));
    EXPECT_TRUE(timing.Due);
}

// Days counted from when the wave reached the practice; a critical release
// is deferred too unless the administrator says "0".
TEST_F(ReleaseTimingTest, ADeferralCountsFromTheWave) {
    KeepId(step);
    const struct {
        const char* name;
        const char* now;
        bool critical;
        bool due;
        const char* dueAt;
    } cases[] = {
        {"the day the wave came", "2026-12-20T08:00:00Z", false, false, "2026-12-21T08:00:00Z"},
        {"a second before its day", "2026-12-21T07:59:59Z", false, false, "2026-12-21T08:00:00Z"},
        {"its day", "2026-12-21T08:00:00Z", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        step.clock.Set(c.now);
        // Reached the practice at 2026-12-19T08:00:00Z; two days' deferral.
        const qb::TReleaseTiming timing =
            Timing(State("patch", 2), Entry("1@0m,10@1d", "2026-12-18T08:00:00Z"));
        EXPECT_EQ(timing.Due, c.due);
        EXPECT_EQ(timing.DueAt, c.dueAt);
        EXPECT_EQ(timing.DeferDays, c.due ? 0 : 2);
        EXPECT_EQ(timing.Place, kPatchPlace);
        EXPECT_EQ(timing.Percent, 10);
    }
    EXPECT_EQ(FirstSeenHere("patch"), "");  // the wave says when, not the first sight
}

TEST_F(ReleaseTimingTest, WithoutWavesADeferralCountsFromTheFirstSight) {
    qb::TConfigInfoXmlData critical = Entry();
    critical.Critical = true;
    for (const auto& entry : {Entry(), critical}) {
        SCOPED_TRACE(entry.Critical ? "critical" : "");
        step.settings.Values.clear();
        step.clock.Set("2026-12-20T08:00:00Z");
        qb::TReleaseTiming timing = Timing(State("patch", 3), entry);
        EXPECT_FALSE(timing.Due);
        EXPECT_EQ(timing.DueAt, "2026-12-23T08:00:00Z");
        EXPECT_EQ(timing.DeferDays, 3);
        EXPECT_EQ(timing.Place, -1);
        EXPECT_EQ(FirstSeenHere("patch"), std::string(kDate) + "\t2026-12-20T08:00:00Z");
        // Seen again later: still counted from the first sight.
        step.clock.Set("2026-12-23T07:59:59Z");
        timing = Timing(State("patch", 3), entry);
        EXPECT_FALSE(timing.Due);
        EXPECT_EQ(timing.DueAt, "2026-12-23T08:00:00Z");
        step.clock.Set("2026-12-23T08:00:00Z");
        EXPECT_TRUE(Timing(State("patch", 3), entry).Due);
        EXPECT_EQ(FirstSeenHere("patch"), std::string(kDate) + "\t2026-12-20T08:00:00Z");
    }
}

// What this machine kept of the first sight counts only when it is of this
// release and a time that has been: a clock set back, another release's
// sight or a value that is none starts the count now.
TEST_F(ReleaseTimingTest, OnlyAKeptFirstSightOfThisReleaseInThePastCounts) {
    const std::string now = "\t" + std::string(kNow);
    const struct {
        const char* name;
        std::string kept;
        const char* dueAt;
    } cases[] = {
        {"this release, earlier", std::string(kDate) + "\t2026-12-19T08:00:00Z",
         "2026-12-21T08:00:00Z"},
        {"this release, this second", std::string(kDate) + now, "2026-12-22T08:00:00Z"},
        {"another release", "20261219\t2026-12-01T08:00:00Z", "2026-12-22T08:00:00Z"},
        {"a time to come", std::string(kDate) + "\t2026-12-20T08:00:01Z", "2026-12-22T08:00:00Z"},
        {"no time", std::string(kDate) + "\tyesterday", "2026-12-22T08:00:00Z"},
        {"a time of no year", std::string(kDate) + "\t9999-12-31T23:59:59Z",
         "2026-12-22T08:00:00Z"},
        {"no tab", std::string(kDate), "2026-12-22T08:00:00Z"},
        {"a field more", std::string(kDate) + "\t2026-12-19T08:00:00Z\tx", "2026-12-22T08:00:00Z"},
        {"nothing", "", "2026-12-22T08:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        step.settings.Values[qb::FirstSeenRegKey(step.Context().Project, "patch")] = c.kept;
        const qb::TReleaseTiming timing = Timing(State("patch", 2), Entry());
        EXPECT_FALSE(timing.Due);
        EXPECT_EQ(timing.DueAt, c.dueAt);
        const bool counted = std::string(c.dueAt) == "2026-12-21T08:00:00Z";
        EXPECT_EQ(FirstSeenHere("patch"), counted ? c.kept : std::string(kDate) + now);
    }
}

// The practice's type: its first sight is the practice's, in its record,
// so that every workstation counts the same days; where the record cannot
// keep it, this machine does.
TEST_F(ReleaseTimingTest, ThePracticesFirstSightIsInItsRecordForEveryWorkstation) {
    const std::string project = step.Context().Project;
    EXPECT_FALSE(Timing(State("dev", 2), Entry()).Due);
    std::optional<qb::TPracticeRecord> record =
        qb::LoadPracticeRecord(step.Context().Folders.Config(), project, "dev");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->SeenDate, kDate);
    EXPECT_EQ(record->SeenTime, kNow);
    EXPECT_EQ(FirstSeenHere("dev"), "");
    // Another workstation (its own settings) a day later.
    step.settings.Values.clear();
    step.clock.Set("2026-12-21T08:00:00Z");
    qb::TReleaseTiming timing = Timing(State("dev", 2), Entry());
    EXPECT_EQ(timing.DueAt, "2026-12-22T08:00:00Z");
    EXPECT_EQ(FirstSeenHere("dev"), "");
    // A sight the record says is still to come is none: counted from now.
    record->SeenTime = "2026-12-30T00:00:00Z";
    ASSERT_TRUE(qb::SavePracticeRecord(step.Context().Folders.Config(), *record));
    timing = Timing(State("dev", 2), Entry());
    EXPECT_EQ(timing.DueAt, "2026-12-23T08:00:00Z");
    EXPECT_EQ(qb::LoadPracticeRecord(step.Context().Folders.Config(), project, "dev")->SeenTime,
              "2026-12-21T08:00:00Z");

    // A date no record keeps, or no data folder: this machine keeps it.
    qb::TConfigInfoXmlData tabbed = Entry();
    tabbed.Date = "2026\t12";
    timing = Timing(State("dev", 2), tabbed);
    EXPECT_EQ(timing.DueAt, "2026-12-23T08:00:00Z");
    EXPECT_EQ(FirstSeenHere("dev"), "2026\t12\t2026-12-21T08:00:00Z");
    qbtest::TStepContext noData(false);
    noData.clock.Set(kNow);
    EXPECT_EQ(qb::ReleaseTimingOf(noData.Context(), State("dev", 1), Entry()).DueAt,
              "2026-12-21T08:00:00Z");
    EXPECT_EQ(noData.settings.Read(qb::FirstSeenRegKey(project, "dev"), ""),
              std::string(kDate) + "\t" + kNow);
}

TEST_F(ReleaseTimingTest, ARecordThatCannotBeWrittenLeavesTheFirstSightToThisMachine) {
    kmtest::TFaultFileSystem full;
    full.FailAt(kmtest::TFsOp::Write, 1, ENOSPC, true);
    {
        const km::TFileSystemScope scope(full);
        const qb::TReleaseTiming timing = Timing(State("partner", 1), Entry());
        EXPECT_FALSE(timing.Due);
        EXPECT_EQ(timing.DueAt, "2026-12-21T08:00:00Z");
    }
    EXPECT_TRUE(full.Fired());
    EXPECT_EQ(FirstSeenHere("partner"), std::string(kDate) + "\t" + kNow);
}

// A record a read could not take whole (a read error, a file grown beyond
// any record) is not replaced by one that knows nothing but the first
// sight: the practice's releases taken back, its controls and what stands
// in its folder stay recorded.
TEST_F(ReleaseTimingTest, ARecordThatCannotBeReadIsNotReplaced) {
    const km::TDir& config = step.Context().Folders.Config();
    const std::string project = step.Context().Project;
    qb::TPracticeRecord record;
    record.Project = project;
    record.Type = "dev";
    record.Release = qb::TRecordedRelease{"20261201", std::string(64, 'a'), "ws1", kNow};
    record.TakenBack = {{"20261215", "ws2", "2026-12-16T00:00:00Z"}};
    record.Controls.DeferDays = 2;
    ASSERT_TRUE(qb::SavePracticeRecord(config, record));
    const std::string kept = kmtest::ReadTextFile(step.StatusDir() / (project + ".dev.practice"));
    kmtest::TFaultFileSystem failing;
    failing.FailAt(kmtest::TFsOp::Read, 1, EIO, true);
    {
        const km::TFileSystemScope scope(failing);
        const qb::TReleaseTiming timing = Timing(State("dev", 2), Entry());
        EXPECT_FALSE(timing.Due);
        EXPECT_EQ(timing.DueAt, "2026-12-22T08:00:00Z");
    }
    EXPECT_TRUE(failing.Fired());
    EXPECT_EQ(kmtest::ReadTextFile(step.StatusDir() / (project + ".dev.practice")), kept);
    EXPECT_EQ(FirstSeenHere("dev"), std::string(kDate) + "\t" + kNow);
}

// Published times are UTC: the machine's zone moves no wave and no
// deferral, and a time a fraction of a second short of another is before
// it.
TEST_F(ReleaseTimingTest, TheMachinesZoneAndTheClocksFractionsMoveNothing) {
    KeepId(step);
    for (const char* zone : {"UTC0", "XST-14", "NST+3:30", "YST+12"}) {
        SCOPED_TRACE(zone);
        const kmtest::ScopedEnv tz("TZ", zone);
        ::tzset();
        step.clock.Set("2026-12-20T07:59:59Z", std::chrono::milliseconds(999));
        qb::TReleaseTiming timing =
            Timing(State("patch"), Entry("7@0m,8@1h", "2026-12-20T07:00:00Z"));
        EXPECT_FALSE(timing.Due);
        EXPECT_EQ(timing.DueAt, "2026-12-20T08:00:00Z");
        step.clock.Set("2026-12-20T08:00:00Z");
        EXPECT_TRUE(Timing(State("patch"), Entry("7@0m,8@1h", "2026-12-20T07:00:00Z")).Due);
        step.settings.Values.clear();
        timing = Timing(State("patch", 1), Entry());
        EXPECT_EQ(timing.DueAt, "2026-12-21T08:00:00Z");
    }
    ::tzset();
}

// The clock's edges: the first second a published time names, and the
// last, where the deferral's end lies beyond what a published time reads
// and is still not yet.
TEST_F(ReleaseTimingTest, TheClocksEdgesDeferAsAnyOtherTime) {
    const struct {
        const char* now;
        const char* dueAt;
    } cases[] = {
        {"1970-01-01T00:00:00Z", "1970-01-02T00:00:00Z"},
        {"2261-12-31T23:59:59Z", "2262-01-01T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        step.settings.Values.clear();
        step.clock.Set(c.now);
        const qb::TReleaseTiming timing = Timing(State("patch", 1), Entry());
        EXPECT_FALSE(timing.Due);
        EXPECT_EQ(timing.DueAt, c.dueAt);
        EXPECT_EQ(FirstSeenHere("patch"), std::string(kDate) + "\t" + c.now);
    }
}

}  // namespace
