/*
 * Decides from an entry's owner and mode bits alone whether it is held as a TOwnership kind
 * requires; the running account is the effective user ID.
 */
#include "common/files/Ownership.h"

#include <unistd.h>

namespace km {

bool IsOwnedByRootOrUs(const struct stat& st) {
    return st.st_uid == 0 || IsOwnedByUs(st);
}

bool IsOwnedByUs(const struct stat& st) {
    return st.st_uid == ::geteuid();
}

bool HasOwnership(const struct stat& st, TOwnership ownership) {
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    switch (ownership) {
        case TOwnership::Trusted:
            return IsOwnedByRootOrUs(st) && !othersWrite;
        case TOwnership::TrustedParent:
            return IsOwnedByRootOrUs(st) &&
                   (!othersWrite || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0));
        case TOwnership::Private:
            // Any group or other bit fails, read or enter included: 0700 passes, 0710 fails.
            return IsOwnedByUs(st) && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    }
    return false;
}

}  // namespace km
