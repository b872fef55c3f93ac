#pragma once

// A release signed by keys its own key list does not name is refused by
// every product built with root keys: the publisher refuses to sign it.

#include <string>
#include <vector>

namespace qbpublish {

// Raises EPublishError, naming the keys the list names, when the newest key
// list in outDir (keys.json) does not name every key of pems (PKCS#8 PEM
// texts) as an online key, or they are fewer than its threshold. Nothing
// to check where outDir holds no key list.
void CheckSigningKeys(const std::string& outDir, const std::vector<std::string>& pems);

// The fingerprints of raw keys, separated by ", ".
std::string Fingerprints(const std::vector<std::string>& rawKeys);

}  // namespace qbpublish
