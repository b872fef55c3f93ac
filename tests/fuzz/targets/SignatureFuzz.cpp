// A descriptor's signature lines and times as a server or planted media may
// bring them: the input is the descriptor's bytes, its signature lines, its
// "published" and "supersedes" values, the last time accepted, the time
// given up as superseded, now, its "expires" value and the threshold
// (FuzzInput.h), checked against the fuzz online keys (FuzzKeys.h).
// Whatever the bytes, a key counts once, and a descriptor is accepted only
// signed by the threshold, with a publication time, not older than the last
// one accepted unless it supersedes exactly that, and never of the time
// given up.

#include <set>

#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/PublishedTime.h"
#include "support/FuzzCheck.h"
#include "support/FuzzInput.h"
#include "support/FuzzKeys.h"
#include "support/TimeCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = kmfuzz::SplitParts(data, size, 9);
    const std::string& descriptor = parts[0];
    const std::string& signatures = parts[1];
    const std::string& published = parts[2];
    const std::string& supersedes = parts[3];
    const std::string& last = parts[4];
    const std::string& superseded = parts[5];
    const std::string& now = parts[6];
    const std::string& expires = parts[7];
    const int threshold = 1 + (parts[8].empty() ? 0 : static_cast<unsigned char>(parts[8][0]) % 3);
    for (const std::string* time : {&published, &supersedes, &last, &superseded, &now, &expires}) {
        kmfuzz::CheckTimeText(*time);
    }
    // A build may name a key twice; it still counts once.
    std::vector<std::string> keys = kmfuzz::FuzzOnlinePublicKeys();
    keys.push_back(keys.front());

    const int signers = qb::CountSigningKeys(descriptor, signatures, keys);
    kmfuzz::FuzzCheck(signers <= kmfuzz::kFuzzKeyCount, "a key counted more than once");
    const qb::TDescriptorVerdict verdict = qb::CheckDescriptor(
        descriptor, signatures, keys, published, last, now, supersedes, superseded, threshold);
    if (verdict == qb::TDescriptorVerdict::Accepted) {
        kmfuzz::FuzzCheck(signers >= threshold, "accepted with fewer signatures than asked");
        kmfuzz::FuzzCheck(qb::IsPublishedTime(published), "accepted without a publication time");
        kmfuzz::FuzzCheck(!qb::IsPublishedTime(last) || published >= last || supersedes == last,
                          "accepted older than the last one accepted");
        kmfuzz::FuzzCheck(!qb::IsPublishedTime(superseded) || published != superseded,
                          "accepted of the time given up");
    }
    kmfuzz::FuzzCheck(
        qb::CheckDescriptor(descriptor, std::nullopt, keys, published, last, now, supersedes,
                            superseded, threshold) == qb::TDescriptorVerdict::NoSignature,
        "a descriptor without signature not refused as such");
    qb::HasExpired(expires, now);
    qb::HasExpired(expires, now, std::chrono::hours(24 * 30));
    return 0;
}
