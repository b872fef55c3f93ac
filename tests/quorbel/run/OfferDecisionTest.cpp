// The one rule of what becomes of a release on offer, in the order it is
// decided: a release taken back is said as such and never installed, one
// that is nothing new stays, one whose time has not come waits (and only
// such a release is timed: nothing is kept for the others), and a due
// install package is left to the window where the run leaves it there.

#include "quorbel/run/OfferDecision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "StepContext.h"
#include "quorbel/run/PracticeId.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDate = "20261220";
constexpr const char* kNow = "2026-12-20T08:00:00Z";

qb::TConfigInfoXmlData Offer(const std::string& url = "patch.zip") {
    qb::TConfigInfoXmlData entry;
    entry.Date = kDate;
    entry.Url = url;
    return entry;
}

qb::TConfigInfoXmlData InWaves(bool halted) {
    qb::TConfigInfoXmlData entry = Offer();
    // No practice is reached before the start, a day after now.
    entry.Rollout = {true, halted, "2026-12-21T08:00:00Z", *qb::ParseWaves("100@0m")};
    return entry;
}

qb::TTypeState TakenBackHere() {
    qb::TTypeState state;
    state.DeferDays = 3;
    state.TakenBack = {"20261101", kDate};
    state.TakenBackHere = "2026-12-19T00:00:00Z";
    return state;
}

qb::TTypeState TakenBackForThePractice() {
    qb::TTypeState state = TakenBackHere();
    state.Practice = true;
    state.Record = qb::TPracticeRecord{};
    state.Record->TakenBack = {{"20261101", "ws1", "2026-11-02T00:00:00Z"},
                               {kDate, "ws2", "2026-12-18T00:00:00Z"}};
    return state;
}

qb::TTypeState Deferred(int days) {
    qb::TTypeState state;
    state.DeferDays = days;
    return state;
}

// Decides as a run would on the machine's type; the report says what is
// offered, and only a release left for the window names its URL.
qb::TTypeReport Decided(const qb::TTypeState& given, const qb::TConfigInfoXmlData& entry,
                        const std::string& recorded, bool leftForWindow, qb::TTypeResult& result,
                        qbtest::TStepContext& step) {
    step.clock.Set(kNow);
    qb::TTypeState state = given;
    state.Type = "patch";
    qb::TTypeReport report;
    result = qb::DecideOffer(step.Context(), state, entry, recorded, leftForWindow, report);
    return report;
}

TEST(OfferDecision, EachOfferIsDecidedByTheFirstRuleThatApplies) {
    using R = qb::TTypeResult;
    const struct {
        const char* name;
        qb::TTypeState state;
        qb::TConfigInfoXmlData entry;
        const char* recorded;
        bool leftForWindow;
        R result;
        const char* offered;
        // Timed: the report's timing says when it is due.
        bool timed;
    } cases[] = {
        {"no package", Deferred(3), Offer(""), "", true, R::NothingNew, "", false},
        {"a URL that names no file", Deferred(3), Offer("sub/"), "", true, R::NothingNew, "",
         false},
        {"the release recorded", Deferred(3), Offer(), kDate, true, R::NothingNew, kDate, false},
        {"taken back", TakenBackHere(), Offer(), "20261101", true, R::TakenBack, kDate, false},
        {"taken back, still recorded", TakenBackHere(), Offer(), kDate, true, R::NothingNew, kDate,
         false},
        {"due", {}, Offer(), "20261101", false, R::Installed, kDate, true},
        {"due, for the window", {}, Offer(), "20261101", true, R::LeftForWindow, kDate, true},
        {"its wave to come", {}, InWaves(false), "", true, R::NotYet, kDate, true},
        {"halted", Deferred(3), InWaves(true), "", true, R::NotYet, kDate, true},
        {"deferred", Deferred(3), Offer(), "", true, R::Deferred, kDate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qbtest::TStepContext step;
        R result = R::Damaged;
        const qb::TTypeReport report =
            Decided(c.state, c.entry, c.recorded, c.leftForWindow, result, step);
        EXPECT_STREQ(qb::TypeResultName(result), qb::TypeResultName(c.result));
        EXPECT_EQ(report.Offered, c.offered);
        EXPECT_EQ(report.Url, c.result == R::LeftForWindow ? c.entry.Url : "");
        EXPECT_EQ(report.Timing.Due,
                  c.result == R::Installed || c.result == R::LeftForWindow || !c.timed);
        // A halt needs no place, and makes no id for one.
        EXPECT_EQ(report.Timing.Place >= 0,
                  c.entry.Rollout.Present && !c.entry.Rollout.Halted && c.timed);
        EXPECT_EQ(report.Timing.DeferDays, c.result == R::Deferred ? 3 : 0);
        if (!c.timed) {
            // Nothing is kept for a release that is not timed: no id, no
            // first sight.
            EXPECT_FALSE(qb::KeptPracticeId(step.Context()));
            EXPECT_TRUE(step.settings.Values.empty());
            EXPECT_FALSE(fs::exists(step.StatusDir()));
        }
    }
}

// Taken back: for the practice when its record says so, with the time it
// was; else on this machine, with the time this machine kept.
TEST(OfferDecision, ATakenBackReleaseSaysWhereAndWhen) {
    const struct {
        const char* name;
        qb::TTypeState state;
        const char* at;
        bool practice;
    } cases[] = {
        {"on this machine", TakenBackHere(), "2026-12-19T00:00:00Z", false},
        {"for the practice", TakenBackForThePractice(), "2026-12-18T00:00:00Z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qbtest::TStepContext step;
        qb::TTypeResult result = qb::TTypeResult::Damaged;
        const qb::TTypeReport report = Decided(c.state, Offer(), "", false, result, step);
        EXPECT_EQ(result, qb::TTypeResult::TakenBack);
        EXPECT_EQ(report.TakenBackAt, c.at);
        EXPECT_EQ(report.TakenBackForPractice, c.practice);
    }
}

}  // namespace
