#pragma once

// Who may have put an entry where it is, and who may change it: the one
// place that reads an entry's owner and mode bits to decide whether it
// counts. The running account is the effective one (root's run under sudo
// is root's, whatever the user who started it).

#include <sys/stat.h>

namespace km {

// The ways an entry may be held.
enum class TOwnership {
    // Root or the running account owns it, and no other account may write
    // it (no group or other write bit): what such an entry holds, and what a
    // folder of that kind names, nobody else chose or can change.
    Trusted,
    // As Trusted, or a sticky folder of root or the running account that
    // others may write (as /tmp): below it nobody may rename or remove what
    // is not theirs, so it may hold what is used, never be it.
    TrustedParent,
    // The running account owns it and no other account may read, write or
    // enter it (no group or other bit at all): a working folder of its own.
    Private,
};

// Whether root or the running account owns what st describes.
bool IsOwnedByRootOrUs(const struct stat& st);

// Whether the running account owns what st describes (root's own run: root).
bool IsOwnedByUs(const struct stat& st);

// Whether what st describes is owned as ownership says.
bool HasOwnership(const struct stat& st, TOwnership ownership = TOwnership::Trusted);

}  // namespace km
