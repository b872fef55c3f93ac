/*
 * Builds the next key list from the newest keys.json in out and signs it with every given root
 * key. It then runs the same step check the products run, against the previous version, or against
 * itself for version 1. Only when that passes does it write the numbered and the newest copies,
 * each with its .sig. RootsWarning stands apart and only looks at a list's roots and threshold.
 */
#include "KeyListWriter.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "PublishError.h"
#include "StagedFile.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileOps.h"
#include "quorbel/integrity/KeyList.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qbpublish {

namespace fs = std::filesystem;

std::string RootsWarning(const qb::TKeyList& list) {
    const size_t roots = list.Root.size();
    // A threshold below the number of roots leaves at least one root to spare: 2 of 3 gives "". 2
    // of 2 gives "roots 2 of 2: losing either needs a new build", and 1 of 1 says "losing it".
    if (static_cast<size_t>(list.RootThreshold) < roots) {
        return {};
    }
    return "roots " + std::to_string(list.RootThreshold) + " of " + std::to_string(roots) +
           ": losing " +
           (roots == 1   ? "it"
            : roots == 2 ? "either"
                         : "any") +
           " needs a new build";
}

qb::TKeyList WriteNextKeyList(const std::string& out, const TKeyListOptions& options) {
    if (options.RootKeyPems.empty()) {
        throw EPublishError("keys needs at least one --root-key");
    }
    if (options.ExpiresDays < 1 || options.ExpiresDays > kMaxKeyListDays) {
        throw EPublishError("A key list lives 1 to " + std::to_string(kMaxKeyListDays) +
                            " days, not " + std::to_string(options.ExpiresDays));
    }
    std::optional<qb::TKeyList> current;
    // A newest file that is present but unreadable or unparsable stops the run, rather than
    // starting again at version 1.
    const fs::path newestPath = fs::path(out) / qb::KeyListName(0);
    if (fs::exists(newestPath)) {
        const std::optional<std::string> text = km::ReadWholeFile(newestPath.string());
        current = text ? qb::ParseKeyList(*text) : std::nullopt;
        if (!current) {
            throw EPublishError(newestPath.string() + " is not a key list");
        }
    }
    std::vector<km::TEd25519Key> signers;
    std::vector<std::string> signerKeys;
    for (const std::string& pem : options.RootKeyPems) {
        signers.push_back(km::TEd25519Key::FromPem(pem));
        signerKeys.push_back(signers.back().PublicKey());
    }
    qb::TKeyList list;
    list.Version = current ? current->Version + 1 : 1;
    // The expiry is now plus ExpiresDays times 24 hours, taken at the moment of writing.
    list.Expires = qb::PublishedTimeOf(std::chrono::system_clock::now() +
                                       std::chrono::hours(24) * options.ExpiresDays);
    list.Online = options.Online;
    list.Threshold = options.Threshold;
    // NewRoots replaces the signers' keys as a whole. MoreRoots are appended in their order, and
    // any already present are skipped.
    list.Root = options.NewRoots.empty() ? signerKeys : options.NewRoots;
    for (const std::string& key : options.MoreRoots) {
        if (std::find(list.Root.begin(), list.Root.end(), key) == list.Root.end()) {
            list.Root.push_back(key);
        }
    }
    list.RootThreshold = options.RootThreshold;
    list.FastForward = options.FastForward;
    const std::string text = qb::KeyListText(list);
    // Parsing the text just produced is the validity check: duplicate keys and thresholds out of
    // range make it fail.
    if (!qb::ParseKeyList(text)) {
        throw EPublishError(
            "The key list is not valid: every key once, --threshold 1 to the number of online "
            "keys, --root-threshold 1 to the number of root keys");
    }
    std::string signatures;
    for (const km::TEd25519Key& key : signers) {
        // One base64 signature per line, in the order of RootKeyPems.
        signatures += km::EncodeBase64(key.Sign(text)) + "\n";
    }
    // The check the products make, before anything is written: the first
    // version is judged by its own roots (the build pins the same).
    qb::TKeyListFile file{qb::TKeyListVerdict::Accepted, text, signatures};
    qb::TKeyList accepted;
    // With no current list, the new list is its own previous version, so its own roots and root
    // threshold must accept it.
    const qb::TKeyList& previous = current ? *current : list;
    if (qb::CheckKeyListStep(previous, list.Version, file, accepted) !=
        qb::TKeyListVerdict::Accepted) {
        throw EPublishError("The --root-key keys are not enough roots of version " +
                            std::to_string(previous.Version) + " and of the new version (" +
                            std::to_string(previous.RootThreshold) + " and " +
                            std::to_string(list.RootThreshold) +
                            " needed): products would refuse it");
    }
    const fs::path numbered = fs::path(out) / qb::KeyListName(list.Version);
    const fs::path newestSignature = fs::path(out) / (qb::KeyListName(0) + ".sig");
    const fs::path numberedSignature = fs::path(out) / (qb::KeyListName(list.Version) + ".sig");
    // A numbered version is never overwritten; this is checked before anything is staged.
    if (fs::exists(numbered)) {
        throw EPublishError(numbered.string() + " exists already");
    }
    // WriteStaged runs for all four files before PutInPlace runs for any, so a failure while
    // staging happens before any file is put in place. keys.json is put in place last.
    for (const fs::path& file : {numberedSignature, numbered, newestSignature, newestPath}) {
        // The two .sig paths get the signatures and the two .json paths get the list text.
        WriteStaged(file, file.extension() == ".sig" ? signatures : text);
    }
    for (const fs::path& file : {numberedSignature, numbered, newestSignature, newestPath}) {
        PutInPlace(file);
    }
    return list;
}

}  // namespace qbpublish
