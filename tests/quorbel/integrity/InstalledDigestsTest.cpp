// The history of installed packages a signed build keeps per type.

#include "quorbel/integrity/InstalledDigests.h"

#include <gtest/gtest.h>

#include <string>

#include "MemorySettings.h"

namespace {

// Each n gives its own text: 63 'a's, a letter picked by n mod 26, then n in decimal, so Digest(3)
// ends in "d3".
std::string Digest(int n) {
    return std::string(63, 'a') + static_cast<char>('a' + n % 26) + std::to_string(n);
}

// After kInstalledDigestHistory + 4 records, the four oldest are gone. Recording Digest(10) again
// keeps every one of the newest in place, and an empty digest is neither stored nor ever reported
// as installed.
TEST(InstalledDigests, TheNewestAreKeptOncePerTypeAndProject) {
    qbtest::TMemorySettings settings;
    for (int n = 0; n < qb::kInstalledDigestHistory + 4; ++n) {
        qb::RecordInstalled(settings, "p", "patch", Digest(n));
    }
    qb::RecordInstalled(settings, "p", "patch", Digest(10));  // again: moves to the front
    qb::RecordInstalled(settings, "p", "patch", "");          // nothing to remember
    for (int n = 0; n < 4; ++n) {
        EXPECT_FALSE(qb::WasInstalled(settings, "p", "patch", Digest(n))) << n;
    }
    for (int n = 4; n < qb::kInstalledDigestHistory + 4; ++n) {
        EXPECT_TRUE(qb::WasInstalled(settings, "p", "patch", Digest(n))) << n;
    }
    // The history is kept separately for each project and type, so the same digest under "dev" or
    // project "q" is not found.
    EXPECT_FALSE(qb::WasInstalled(settings, "p", "dev", Digest(10)));
    EXPECT_FALSE(qb::WasInstalled(settings, "q", "patch", Digest(10)));
    EXPECT_FALSE(qb::WasInstalled(settings, "p", "patch", ""));
}

}  // namespace
