// The cap's arithmetic on a clock the test sets: when each block may be
// handed on.

#include "common/web/RatePacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = km::TRatePacer::TClock;

TEST(RatePacer, EachBlockWaitsForTheBlockBeforeItAndItsOwnCost) {
    struct TBlock {
        int64_t bytes;
        std::chrono::milliseconds arrives;  // after the first block arrived
        std::chrono::nanoseconds due;
    };
    const struct {
        const char* name;
        int64_t bytesPerSecond;
        std::vector<TBlock> blocks;
    } cases[] = {
        // The first block already pays for itself: nothing passes at once.
        {"first block", 1000, {{500, 0ms, 500ms}}},
        {"a fast line waits for the cap",
         1000,
         {{500, 0ms, 500ms}, {250, 1ms, 750ms}, {1000, 2ms, 1750ms}}},
        // A line slower than the cap hands each block on as it comes.
        {"a slow line is not held", 1000, {{100, 0ms, 100ms}, {100, 900ms, 900ms}}},
        // A pause gives no credit: the block after it pays in full.
        {"no credit after a pause",
         1000,
         {{100, 0ms, 100ms}, {100, 5000ms, 5000ms}, {1000, 5001ms, 6000ms}}},
        // A cost of a fraction of a nanosecond is rounded up.
        {"rounded up", 3, {{1, 0ms, 333'333'334ns}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        km::TRatePacer pacer(c.bytesPerSecond);
        const TClock::time_point start{1h};
        for (const TBlock& block : c.blocks) {
            const TClock::time_point due = pacer.Due(block.bytes, start + block.arrives);
            EXPECT_EQ(due - start, block.due);
            pacer.HandedOn(due);
        }
    }
}

// A block handed on later than it was due (a sleep that overran) moves the
// next one back as well: the cap holds for what really passed.
TEST(RatePacer, ABlockHandedOnLateDelaysTheNext) {
    km::TRatePacer pacer(1000);
    const TClock::time_point start{1h};
    pacer.HandedOn(pacer.Due(100, start) + 50ms);
    EXPECT_EQ(pacer.Due(100, start + 1ms), start + 250ms);
}

}  // namespace
