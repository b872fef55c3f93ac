#pragma once

// The vendor's key list (keys.json and keys.N.json in the project folder),
// written by the holders of the root keys: each new version names the online
// keys that sign descriptors and the root keys that sign the next version.

#include <cstdint>
#include <string>
#include <vector>

namespace qbpublish {

inline constexpr int kDefaultKeyListDays = 365;
inline constexpr int kMaxKeyListDays = 3660;

struct TKeyListOptions {
    // The root keys that sign (PKCS#8 PEM texts), every one of them.
    std::vector<std::string> RootKeyPems;
    // The next version's root keys (raw); the signing keys' when empty.
    std::vector<std::string> NewRoots;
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
// keys.N.json and keys.json, each with its ".sig", and returns its number.
// EPublishError when the signing keys are not enough roots of the newest
// version or of the new one (products would refuse it), or a value is out
// of range.
int64_t WriteNextKeyList(const std::string& out, const TKeyListOptions& options);

}  // namespace qbpublish
