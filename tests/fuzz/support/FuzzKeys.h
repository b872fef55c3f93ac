#pragma once

// Fixed Ed25519 keys of the fuzz targets, published with the source (they
// protect nothing): the seeds carry signatures made with them, so that the
// fuzzer starts from signed descriptors and key lists and reaches the checks
// behind the signature.

#include <string>
#include <vector>

#include "common/crypto/Crypto.h"

namespace kmfuzz {

inline constexpr int kFuzzKeyCount = 2;

// The keys that sign key lists (a build's pinned roots) and the keys that
// sign descriptors; index 0 to kFuzzKeyCount - 1.
const km::TEd25519Key& FuzzRootKey(int index);
const km::TEd25519Key& FuzzOnlineKey(int index);

// Their raw public keys, in index order.
std::vector<std::string> FuzzRootPublicKeys();
std::vector<std::string> FuzzOnlinePublicKeys();

}  // namespace kmfuzz
