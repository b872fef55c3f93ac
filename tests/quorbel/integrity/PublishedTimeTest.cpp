#include "quorbel/integrity/PublishedTime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// The one reading of a published time: a real time of the years the
// program represents, or nothing, as for any malformed time. Outside them a
// time once overflowed (an expiry in 9999 read as 1816, refused as expired;
// a rollout start in 3000 read as 1830, every wave due at once).
TEST(PublishedTime, RealTimesOfRepresentableYearsOnly) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"2026-12-10T12:00:00Z", true},  {"1970-01-01T00:00:00Z", true},
        {"2261-12-31T23:59:59Z", true},  {"2024-02-29T00:00:00Z", true},
        {"1969-12-31T23:59:59Z", false}, {"2262-04-12T00:00:00Z", false},
        {"3000-01-01T00:00:00Z", false}, {"9999-12-31T23:59:59Z", false},
        {"2026-13-01T00:00:00Z", false}, {"2026-02-30T00:00:00Z", false},
        {"2025-02-29T00:00:00Z", false}, {"2026-12-10T24:00:00Z", false},
        {"2026-12-10T12:60:00Z", false}, {"2026-12-10T12:00:60Z", false},
        {"2026-12-10 12:00:00Z", false}, {"2026-12-10T12:00:00", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qb::IsPublishedTime(c.text), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(qb::PublishedTimeOf(qb::PublishedTimePoint(c.text)), c.text);
        }
    }
    // What is computed from the last year still reads as it should.
    EXPECT_EQ(qb::PublishedTimeOf(qb::PublishedTimePoint("2261-12-31T00:00:00Z") +
                                  std::chrono::hours(24) * 3650),
              "2271-12-29T00:00:00Z");
}

}  // namespace
