#include "quorbel/descriptor/Rollout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Rollout, WavesAreCumulativeStepsOrNothing) {
    const struct {
        const char* text;
        const char* written;  // "" when refused
    } cases[] = {
        {"1@1h,10@1d,50@3d,100@6d", "1@1h,10@1d,50@3d,100@6d"},
        {"0@0m, 100@90m", "0@0m,100@90m"},
        {"100@0d", "100@0m"},
        {"10@1d,5@2d", ""},   // a share that goes down
        {"10@2d,20@1d", ""},  // a step before the one before it
        {"101@1h", ""},
        {"10@1w", ""},
        {"10@", ""},
        {"@1h", ""},
        {"-1@1h", ""},
        {"10@1h,", ""},
        {"10@367d", ""},
    };
    for (const auto& c : cases) {
        const auto waves = qb::ParseWaves(c.text);
        EXPECT_EQ(waves ? qb::WavesText(*waves) : "", c.written) << c.text;
    }
}

TEST(Rollout, APracticeIsDueOnceItsWaveIsReached) {
    const qb::TRollout rollout{true, false, "2026-12-20T08:00:00Z",
                               *qb::ParseWaves("1@1h,10@1d,100@6d")};
    const struct {
        int place;
        const char* now;
        bool due;
        int percent;
        const char* dueAt;
        // When the wave it is at now ends: the next wave's start, not the
        // practice's (a practice at 50 % waits through the 10 % wave).
        const char* nextWaveAt;
    } cases[] = {
        {0, "2026-12-20T08:59:59Z", false, 0, "2026-12-20T09:00:00Z", "2026-12-20T09:00:00Z"},
        {0, "2026-12-20T09:00:00Z", true, 1, "2026-12-20T09:00:00Z", "2026-12-21T08:00:00Z"},
        {9, "2026-12-21T07:59:59Z", false, 1, "2026-12-21T08:00:00Z", "2026-12-21T08:00:00Z"},
        {9, "2026-12-21T08:00:00Z", true, 10, "2026-12-21T08:00:00Z", "2026-12-26T08:00:00Z"},
        {50, "2026-12-20T10:00:00Z", false, 1, "2026-12-26T08:00:00Z", "2026-12-21T08:00:00Z"},
        {10, "2026-12-21T08:00:00Z", false, 10, "2026-12-26T08:00:00Z", "2026-12-26T08:00:00Z"},
        {99, "2026-12-27T00:00:00Z", true, 100, "2026-12-26T08:00:00Z", ""},
    };
    for (const auto& c : cases) {
        const qb::TWaveState state = qb::WaveStateAt(rollout, c.place, c.now);
        EXPECT_EQ(state.Due, c.due) << c.place << " " << c.now;
        EXPECT_EQ(state.Percent, c.percent) << c.place << " " << c.now;
        EXPECT_EQ(state.DueAt, c.dueAt) << c.place << " " << c.now;
        EXPECT_EQ(state.NextWaveAt, c.nextWaveAt) << c.place << " " << c.now;
    }
    const qb::TRollout halted{true, true, "", {}};
    EXPECT_FALSE(qb::WaveStateAt(halted, 0, "2030-01-01T00:00:00Z").Due);
    // A start the program cannot represent is no start: nothing is due.
    const qb::TRollout farAway{true, false, "3000-01-01T00:00:00Z", *qb::ParseWaves("100@1h")};
    EXPECT_FALSE(qb::WaveStateAt(farAway, 0, "2030-01-01T00:00:00Z").Due);
}

// Of 200 practices at a 10 % wave, about 20 take the release; every place
// is reached alike over many practices, and one practice's place changes
// from release to release.
TEST(Rollout, PlacesSpreadEvenly) {
    const auto id = [](int n) { return "practice-" + std::to_string(n); };
    int inTenPercent = 0;
    for (int n = 0; n < 200; ++n) {
        inTenPercent += qb::PracticePlace(id(n), "patch", "20261220") < 10 ? 1 : 0;
    }
    EXPECT_GE(inTenPercent, 8);
    EXPECT_LE(inTenPercent, 32);
    int counts[10] = {};
    for (int n = 0; n < 10000; ++n) {
        ++counts[qb::PracticePlace(id(n), "patch", "20261220") / 10];
    }
    for (int decile : counts) {
        EXPECT_GT(decile, 900);
        EXPECT_LT(decile, 1100);
    }
    int moved = 0;
    for (int n = 0; n < 100; ++n) {
        moved += qb::PracticePlace(id(n), "patch", "20261220") !=
                         qb::PracticePlace(id(n), "patch", "20261227")
                     ? 1
                     : 0;
    }
    EXPECT_GT(moved, 80);
    // Fixed for good: workstations of a practice on different builds must
    // place it alike (the first 64 bits of the SHA-256 of "id\ntype\ndate").
    const struct {
        const char* id;
        const char* type;
        int place;
    } fixed[] = {
        {"0123456789abcdef0123456789abcdef", "patch", 7},
        {"0123456789abcdef0123456789abcdef", "dev", 58},
        {"ffffffffffffffffffffffffffffffff", "patch", 69},
        {"5d41402abc4b2a76b9719d911017c592", "dev", 93},
    };
    for (const auto& f : fixed) {
        EXPECT_EQ(qb::PracticePlace(f.id, f.type, "20261220"), f.place) << f.id << " " << f.type;
    }
}

}  // namespace
