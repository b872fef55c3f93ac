/*
 * Checks HasOwnership and the two owner helpers against stat records that carry only an owner and
 * a mode, so each verdict can depend on nothing else.
 */
#include "common/files/Ownership.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using km::TOwnership;

// Value-initialised, so every field but these two stays zero.
struct stat Entry(uid_t owner, mode_t mode) {
    struct stat st {};
    st.st_uid = owner;
    st.st_mode = mode;
    return st;
}

// Which entries count: the owner and the mode bits decide, nothing else.
TEST(Ownership, TheOwnerAndWhoElseMayWriteDecide) {
    const uid_t us = ::geteuid();
    // Any id other than our own effective one will do; it only has to differ from us.
    const uid_t other = us == 65534 ? 65533 : 65534;
    const struct {
        uid_t owner;
        mode_t mode;
        TOwnership ownership;
        bool held;
    } cases[] = {
        {0, S_IFDIR | 0755, TOwnership::Trusted, true},
        {us, S_IFREG | 0644, TOwnership::Trusted, true},
        {us, S_IFREG | 0600, TOwnership::Trusted, true},
        {other, S_IFDIR | 0755, TOwnership::Trusted, false},
        {0, S_IFDIR | 0775, TOwnership::Trusted, false},  // the group may write
        {0, S_IFREG | 0646, TOwnership::Trusted, false},  // everybody may write
        {0, S_IFDIR | 01777, TOwnership::Trusted, false},
        {0, S_IFDIR | 01777, TOwnership::TrustedParent, true},  // as /tmp
        {us, S_IFDIR | 01770, TOwnership::TrustedParent, true},
        {0, S_IFDIR | 0777, TOwnership::TrustedParent, false},   // not sticky
        {0, S_IFREG | 01777, TOwnership::TrustedParent, false},  // no folder
        {other, S_IFDIR | 01777, TOwnership::TrustedParent, false},
        {other, S_IFDIR | 0755, TOwnership::TrustedParent, false},
        {us, S_IFDIR | 0700, TOwnership::Private, true},
        {us, S_IFDIR | 0750, TOwnership::Private, false},
        {us, S_IFDIR | 0701, TOwnership::Private, false},
        {other, S_IFDIR | 0700, TOwnership::Private, false},
        {0, S_IFDIR | 0700, TOwnership::Private, us == 0},  // root's is ours only for root
    };
    // Trusted allows no group or other write bit. TrustedParent also admits a sticky folder others
    // may write, if root or we own it, as 01777 and 01770 show. Private asks for exactly 0700 and
    // our own uid.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode) + " " +
                     std::to_string(static_cast<int>(c.ownership)));
        EXPECT_EQ(km::HasOwnership(Entry(c.owner, c.mode), c.ownership), c.held);
    }
    // Root and our uid pass the first helper, and only our uid passes the second.
    EXPECT_TRUE(km::IsOwnedByRootOrUs(Entry(0, 0)));
    EXPECT_TRUE(km::IsOwnedByRootOrUs(Entry(us, 0)));
    EXPECT_FALSE(km::IsOwnedByRootOrUs(Entry(other, 0)));
    EXPECT_TRUE(km::IsOwnedByUs(Entry(us, 0)));
    EXPECT_FALSE(km::IsOwnedByUs(Entry(other, 0)));
}

}  // namespace
