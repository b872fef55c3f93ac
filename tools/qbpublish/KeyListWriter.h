#pragma once

// The vendor's key list (keys.json and keys.N.json in the project folder),
// written by the holders of the root keys: each new version names the online
// keys that sign descriptors and the root keys that sign the next version.

#include <cstdint>
#include <string>
#include <vector>

#include "quorbel/integrity/KeyList.h"

namespace qbpublish {

inline constexpr int kDefaultKeyListDays = 365;
inline constexpr int kMaxKeyListDays = 3660;

struct TKeyListOptions {
    // The root keys that sign (PKCS#8 PEM texts), every one of them.
    std::vector<std::string> RootKeyPems;
    // The next version's root keys (raw); the signing keys' when empty.
    std::vector<std::string> NewRoots;
    // Further root keys of the next version that do not sign it (raw): a
    // spare root kept elsewhere, so that losing one root costs no build.
    std::vector<std::string> MoreRoots;
    // The online keys (raw) and how many of them must sign a descriptor.
    std::vector<std::string> Online;
    int Threshold = 1;
    int RootThreshold = 1;
    int ExpiresDays = kDefaultKeyListDays;
    // Products forget the last published time they accepted (only where
    // the online keys change).
    bool FastForward = false;
};

// Writes the version after the newest in out (1 when there is none) as
// keys.N.json and keys.json, each with its ".sig", and returns it.
// EPublishError when the signing keys are not enough roots of the newest
// version or of the new one (products would refuse it), or a value is out
// of range.
qb::TKeyList WriteNextKeyList(const std::string& out, const TKeyListOptions& options);

// What to tell the holders of the roots when list's roots are no more than
// its root threshold ("roots 2 of 2: losing either needs a new build");
// "" when one root or more can be lost.
std::string RootsWarning(const qb::TKeyList& list);

}  // namespace qbpublish
