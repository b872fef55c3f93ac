#pragma once

// A build with root keys judges descriptors by the newest key list it
// trusts: each run walks from the one it recorded to the newest on the
// server (KeyList.h) and records where it got to.

#include <string>
#include <vector>

#include "quorbel/integrity/KeyList.h"
#include "quorbel/model/Result.h"
#include "quorbel/model/RunContext.h"

namespace qb {

struct TDescriptorKeys {
    // The online keys (raw) and how many of them must sign.
    std::vector<std::string> Keys;
    int Threshold = 1;
};

// The keys this run's descriptor is judged by: the build's own, or those of
// the newest key list trusted after walking the server's (each refused step
// reported to the observer and the debug log). record: the list reached is
// recorded, and a fast-forward forgets the last published time accepted.
// Fails when every descriptor is refused (Refused: no key list, or the one
// trusted has expired) or the run was asked to stop (DescriptorStopped).
TResult<TDescriptorKeys> DescriptorKeysOf(const TRunContext& context, bool record);

// The key list recorded for project (the build's roots as version 0 when
// none is).
TKeyList TrustedKeyList(ISettingsStore& settings, const std::string& project,
                        const std::vector<std::string>& rootKeys, int rootThreshold);

}  // namespace qb
