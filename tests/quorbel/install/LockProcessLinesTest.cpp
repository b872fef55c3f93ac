// The kernel's lines the update lock reads, as tables of what they name:
// only a line of the kernel's own form names a lock or an account.

#include "quorbel/install/ProcessLines.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>

namespace {

// Each row pairs a line with whether ParseFlockLine accepts it and, when it does, the taker,
// device and inode it must yield. Every row after the fifth expects rejection, so its zero fields
// are never compared.
TEST(LockProcessLines, AHeldFlockNamesItsTakerAndFile) {
    // The device fields are written as a major and a minor number and compared through makedev, so
    // the hex pair "fd:1a" in a line must become makedev(0xfd, 0x1a).
    const struct {
        const char* line;
        bool flock;
        // A taker of 0 or a negative pid is still a parsed lock, but with std::nullopt as its
        // taker. A pid too large, such as 99999999999, rejects the whole line.
        std::optional<pid_t> taker;
        unsigned major;
        unsigned minor;
        // The largest 64-bit inode, 18446744073709551615, must parse exactly. A 20-digit value
        // above it, a sign or a "0x" prefix rejects the line.
        ino_t inode;
    } cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", true, 1234, 8, 1, 5678},
        {"\t2: FLOCK  ADVISORY  WRITE 77 fd:1a:18446744073709551615 0 EOF", true, 77, 0xfd, 0x1a,
         18446744073709551615u},
        {"3: FLOCK ADVISORY READ 1 00:2F:9 0 EOF", true, 1, 0, 0x2f, 9},
        // A taker the kernel cannot name here: a lock on the file all the
        // same, by nobody this process can describe.
        {"3: FLOCK  ADVISORY  WRITE 0 08:01:5678 0 EOF", true, std::nullopt, 8, 1, 5678},
        {"3: FLOCK  ADVISORY  WRITE -3 08:01:5678 0 EOF", true, std::nullopt, 8, 1, 5678},
        {"1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: OFDLCK ADVISORY  WRITE -1 08:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234x 08:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 99999999999 08:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE  08:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 08:01 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 08:01:5678:9 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 0x8:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 08:-1:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 08:01:0x10 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 08:01:5678x 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 08:01:-5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 1ffffffff:01:5678 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK  ADVISORY  WRITE 1234 08:01:99999999999999999999 0 EOF", false, {}, 0, 0, 0},
        {"1: FLOCK", false, {}, 0, 0, 0},
        {"", false, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<qb::TFlockLine> flock = qb::ParseFlockLine(c.line);
        // ASSERT_EQ leaves the whole test at the first wrong acceptance, so the field checks below
        // only ever run on a line that really parsed.
        ASSERT_EQ(flock.has_value(), c.flock);
        if (flock) {
            EXPECT_EQ(flock->Taker, c.taker);
            // For the first row, "08:01" must give makedev(8, 1) and the taker 1234.
            EXPECT_EQ(flock->Device, makedev(c.major, c.minor));
            EXPECT_EQ(flock->Inode, c.inode);
        }
    }
}

// Only a line that starts exactly "Uid:" yields a value, taken from its first field, the real uid:
// "Uid:\t0\t1000\t0\t0" gives 0. The field must be plain decimal digits, so "-1", "+5", "12x", an
// empty field, "Gid:" and a lower-case "uid:" all give std::nullopt.
TEST(LockProcessLines, TheUidLineNamesTheRealAccount) {
    const struct {
        const char* line;
        // 4294967294 still fits a 32-bit uid_t and must come back unchanged, while 4294967296 is
        // one above what it can hold.
        std::optional<uid_t> uid;
    } cases[] = {
        {"Uid:\t1000\t1000\t1000\t1000", 1000},
        {"Uid:\t0\t1000\t0\t0", 0},
        {"Uid: 1001 0 0 0", 1001},
        {"Uid:\t4294967294\t0\t0\t0", 4294967294u},
        {"Uid:\t4294967296\t0\t0\t0", std::nullopt},  // beyond an account: none, never cut
        {"Uid:\t-1\t0\t0\t0", std::nullopt},
        {"Uid:\t+5\t0\t0\t0", std::nullopt},
        {"Uid:\tx\t0\t0\t0", std::nullopt},
        {"Uid:\t12x\t0\t0\t0", std::nullopt},
        {"Uid:", std::nullopt},
        {"Gid:\t1000\t1000\t1000\t1000", std::nullopt},
        {"uid:\t1000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The optionals are compared whole, so a wrong value and a wrong presence both fail the
        // row.
        EXPECT_EQ(qb::ParseRealUidLine(c.line), c.uid);
    }
}

}  // namespace
