/*
 * Refuses a publication whose signing keys the newest key list in the output folder would not
 * accept. CheckSigningKeys reads that list, turns each given PEM into its raw public key and
 * requires every key to be one of the list's online keys and their number to reach its threshold;
 * Fingerprints makes the key text the errors quote. A folder without a key list file is not
 * checked.
 */
#include "SignerCheck.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "PublishError.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileOps.h"
#include "quorbel/integrity/KeyList.h"

namespace qbpublish {

std::string Fingerprints(const std::vector<std::string>& rawKeys) {
    std::string text;
    for (const std::string& key : rawKeys) {
        // The separator goes in only once text holds a key, so two keys give "A, B", one key gives
        // "A" and no keys give "".
        text += (text.empty() ? "" : ", ") + qb::KeyFingerprint(key);
    }
    return text;
}

void CheckSigningKeys(const std::string& outDir, const std::vector<std::string>& pems) {
    // KeyListName(0) names the list the header calls the newest (keys.json), not a numbered
    // version.
    const std::string file = (std::filesystem::path(outDir) / qb::KeyListName(0)).string();
    const std::optional<std::string> text = km::ReadWholeFile(file);
    // An unreadable or missing file counts as no key list, so the check is skipped.
    if (!text) {
        return;
    }
    const std::optional<qb::TKeyList> list = qb::ParseKeyList(*text);
    if (!list) {
        throw EPublishError(file + " is not a key list");
    }
    const std::string named = "key list version " + std::to_string(list->Version) + " in " +
                              outDir + " names the online keys " + Fingerprints(list->Online) +
                              " (" + std::to_string(list->Threshold) + " of them must sign)";
    int signers = 0;
    for (const std::string& pem : pems) {
        const std::string key = km::TEd25519Key::FromPem(pem).PublicKey();
        if (std::find(list->Online.begin(), list->Online.end(), key) == list->Online.end()) {
            throw EPublishError("The signing key " + qb::KeyFingerprint(key) +
                                " is not one the newest key list names: " + named +
                                ". Products would refuse what it signs.");
        }
        ++signers;
    }
    // Every PEM here has already passed the membership test, so only the count can fail: with a
    // threshold of 2 and one PEM, the error reads "1 signing key given, fewer than the key list
    // version ...".
    if (signers < list->Threshold) {
        throw EPublishError(std::to_string(signers) + " signing key" + (signers == 1 ? "" : "s") +
                            " given, fewer than the " + named +
                            ". Products would refuse what they sign.");
    }
}

}  // namespace qbpublish
