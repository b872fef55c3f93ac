// A run's stop request: the caller's, or the run's own time limit counted
// on the run's clock from when the run was set up; and it says which of
// the two stopped the run, so that a caller's stop is never reported as
// the time limit.

#include "quorbel/run/RunSetUp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "StepContext.h"

namespace {

using namespace std::chrono_literals;

TEST(RunStop, TheTimeLimitStopsFromItsSecondOnAndSaysSo) {
    const struct {
        const char* name;
        std::chrono::milliseconds elapsed;
        bool callerStops;
        bool stops;
        bool timeLimit;
    } cases[] = {
        {"before the limit", 59min + 59s + 999ms, false, false, false},
        {"at the limit", 60min, false, true, true},
        {"the caller's stop before the limit", 1s, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qbtest::TSetClock clock;
        bool callerStops = false;
        const qb::TRunStop stop([&] { return callerStops; }, clock, 1h);
        clock.SleepFor(c.elapsed);
        callerStops = c.callerStops;
        EXPECT_EQ(stop(), c.stops);
        EXPECT_EQ(stop.Function()(), c.stops);
        EXPECT_EQ(stop.TimeLimitReached(), c.timeLimit);
    }
}

TEST(RunStop, WithoutTheCallersStopOnlyTheLimitStops) {
    qbtest::TSetClock clock;
    clock.SleepFor(5h);  // the limit counts from the set-up, not from the clock's start
    const qb::TRunStop stop({}, clock, 1h);
    EXPECT_FALSE(stop());
    clock.SleepFor(1h);
    EXPECT_TRUE(stop());
    EXPECT_TRUE(stop.TimeLimitReached());
}

}  // namespace
