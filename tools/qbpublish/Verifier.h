#pragma once

// Checks a published project folder before it is uploaded, or a server's
// copy after (an http or https URL of the project folder): the descriptor parses, its signature is
// one of the given keys' (when keys are given), and every package, mirror copy and delta it names
// is there with the size and digest it names. Packages named by an absolute URL (a CDN, a mirror)
// are fetched to be checked.

#include <string>
#include <vector>

namespace qbpublish {

struct TVerifyResult {
    bool Ok = true;
    // One line per check, "ok ..." or "FAIL ...".
    std::vector<std::string> Lines;
};

// keys: raw 32-byte Ed25519 public keys (none: the signature is not
// checked, only reported). Where the folder holds a key list, its chain is
// walked from roots (raw; none: from version 1's own roots; rootThreshold of
// them must sign version 1, as the build's QB_ROOT_THRESHOLD), and the newest
// list's online keys and threshold judge the descriptor instead.
TVerifyResult Verify(const std::string& dir, const std::vector<std::string>& keys,
                     const std::vector<std::string>& roots = {}, int rootThreshold = 1);

}  // namespace qbpublish
