/*
 * Parses, writes and checks chains of key lists. A key list is a JSON object holding a version, an
 * expiry, online and root Ed25519 keys, and their thresholds. WalkKeyLists reads keys.json first,
 * then each keys.N.json from the trusted version plus one up to the newest. It hands each file to
 * CheckKeyListStep, which accepts it only when its version is exactly the one expected and its
 * signatures meet both the previous list's root threshold and its own. Each accepted list becomes
 * the trusted list for the next step, so a refused step ends the walk at the last list reached.
 */
#include "quorbel/integrity/KeyList.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/crypto/Crypto.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qb {
namespace {

using TJson = nlohmann::ordered_json;

// Each item must be a string of strict base64 that decodes to exactly km::kEd25519PublicKeySize
// bytes. An empty array, a non-string, a key of the wrong size or a repeated key rejects the whole
// array.
std::optional<std::vector<std::string>> KeysOf(const TJson& value) {
    if (!value.is_array() || value.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> keys;
    for (const TJson& item : value) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        const std::optional<std::string> key = km::DecodeBase64Strict(item.get<std::string>());
        if (!key || key->size() != km::kEd25519PublicKeySize ||
            std::find(keys.begin(), keys.end(), *key) != keys.end()) {
            return std::nullopt;
        }
        keys.push_back(*key);
    }
    return keys;
}

// Accepts only a JSON integer from 1 to keyCount: with three keys, 0, 4 and 2.0 are all refused.
// Reading the value as int64_t first means a huge value is refused by the range check, not wrapped
// into range.
std::optional<int> ThresholdOf(const TJson& value, size_t keyCount) {
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    const int64_t threshold = value.get<int64_t>();
    if (threshold < 1 || threshold > static_cast<int64_t>(keyCount)) {
        return std::nullopt;
    }
    return static_cast<int>(threshold);
}

TJson KeysJson(const std::vector<std::string>& keys) {
    TJson array = TJson::array();
    for (const std::string& key : keys) {
        array.push_back(km::EncodeBase64(key));
    }
    return array;
}

// Whether the online keys the new list keeps of the old ones fall short of
// its threshold: only then did the rotation take signing away from them, and
// only then may the time they signed be forgotten (else a replay of what they
// signed before would come back in).
bool OldKeysCannotSign(const std::vector<std::string>& old, const TKeyList& list) {
    const std::set<std::string> before(old.begin(), old.end());
    int kept = 0;
    for (const std::string& key : list.Online) {
        kept += before.contains(key) ? 1 : 0;
    }
    // For example, with a threshold of 2 and only one old online key kept, 1 < 2, so the old keys
    // alone can no longer sign.
    return kept < list.Threshold;
}

bool SignedByThreshold(const std::string& text, const std::string& signature,
                       const std::vector<std::string>& keys, int threshold) {
    // An empty key set never counts as signed, whatever the threshold.
    return !keys.empty() && CountSigningKeys(text, signature, keys) >= threshold;
}

}  // namespace

std::optional<TKeyList> ParseKeyList(const std::string& text) {
    // Parsing without exceptions turns invalid JSON into a discarded value, which is not an
    // object, so the result is nothing.
    const TJson json = TJson::parse(text, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    TKeyList list;
    const auto version = json.find("version");
    const auto expires = json.find("expires");
    const auto online = json.find("online");
    const auto root = json.find("root");
    // All six fields must be present, and unknown extra fields are ignored. The version must be at
    // least 1, which keeps 0 for the pinned root list.
    if (version == json.end() || !version->is_number_integer() || version->get<int64_t>() < 1 ||
        expires == json.end() || !expires->is_string() || online == json.end() ||
        root == json.end() || !json.contains("threshold") || !json.contains("root_threshold")) {
        return std::nullopt;
    }
    list.Version = version->get<int64_t>();
    list.Expires = expires->get<std::string>();
    const std::optional<std::vector<std::string>> onlineKeys = KeysOf(*online);
    const std::optional<std::vector<std::string>> rootKeys = KeysOf(*root);
    if (!IsPublishedTime(list.Expires) || !onlineKeys || !rootKeys) {
        return std::nullopt;
    }
    list.Online = *onlineKeys;
    list.Root = *rootKeys;
    // Both threshold fields were checked to be present above, so operator[] only reads them. Each
    // threshold is bounded by the count of its own keys.
    const std::optional<int> threshold = ThresholdOf(json["threshold"], list.Online.size());
    const std::optional<int> rootThreshold = ThresholdOf(json["root_threshold"], list.Root.size());
    if (!threshold || !rootThreshold) {
        return std::nullopt;
    }
    list.Threshold = *threshold;
    list.RootThreshold = *rootThreshold;
    // fast_forward is optional and stays false when absent. When present, it must be a boolean.
    if (const auto fastForward = json.find("fast_forward"); fastForward != json.end()) {
        if (!fastForward->is_boolean()) {
            return std::nullopt;
        }
        list.FastForward = fastForward->get<bool>();
    }
    return list;
}

std::string KeyListText(const TKeyList& list) {
    TJson json;
    json["version"] = list.Version;
    json["expires"] = list.Expires;
    json["online"] = KeysJson(list.Online);
    json["threshold"] = list.Threshold;
    json["root"] = KeysJson(list.Root);
    json["root_threshold"] = list.RootThreshold;
    if (list.FastForward) {
        json["fast_forward"] = true;
    }
    // ordered_json keeps the order in which the fields were inserted, so the same list always
    // gives the same text. WalkKeyLists compares such texts byte for byte.
    return json.dump(2) + "\n";
}

// Sets only the root keys and their threshold. The list has version 0, no expiry, no online keys
// and an online threshold of 0.
TKeyList PinnedRootList(std::vector<std::string> rootKeys, int rootThreshold) {
    TKeyList list;
    list.Root = std::move(rootKeys);
    list.RootThreshold = rootThreshold;
    return list;
}

std::string KeyListName(int64_t version) {
    return version == 0 ? "keys.json" : "keys." + std::to_string(version) + ".json";
}

bool IsKeyListFileName(const std::string& name) {
    // For example, "keys.12.json.sig" gives the stem "keys.12.json". The digits are then taken
    // from index 5, size minus 10 characters long, which gives "12".
    std::string stem = name.ends_with(".sig") ? name.substr(0, name.size() - 4) : name;
    if (stem == KeyListName(0)) {
        return true;
    }
    if (!stem.starts_with("keys.") || !stem.ends_with(".json")) {
        return false;
    }
    const std::string digits = stem.substr(5, stem.size() - 10);
    // Up to 18 digits always fit an int64_t version. A leading zero is refused, so "keys.0.json"
    // and "keys.007.json" do not match, and "keys..json" has no digits.
    return !digits.empty() && digits.size() <= 18 && digits[0] != '0' &&
           digits.find_first_not_of("0123456789") == std::string::npos;
}

TKeyListVerdict CheckKeyListStep(const TKeyList& trusted, int64_t version, const TKeyListFile& file,
                                 TKeyList& list) {
    // A fetch that already failed with Missing or Oversized passes its own verdict through.
    if (file.State != TKeyListVerdict::Accepted) {
        return file.State;
    }
    if (static_cast<int64_t>(file.Text.size()) > kMaxKeyListBytes) {
        return TKeyListVerdict::Oversized;
    }
    const std::optional<TKeyList> parsed = ParseKeyList(file.Text);
    if (!parsed) {
        return TKeyListVerdict::Malformed;
    }
    // The version the file claims must equal the one expected: a lower one is a rollback, and a
    // higher one skips a step.
    if (parsed->Version < version) {
        return TKeyListVerdict::VersionDown;
    }
    if (parsed->Version > version) {
        return TKeyListVerdict::Skipped;
    }
    // The old roots hand over, the new ones accept: a stolen old root alone
    // cannot name roots nobody holds, nor new roots alone disown the old.
    if (!file.Signature ||
        !SignedByThreshold(file.Text, *file.Signature, trusted.Root, trusted.RootThreshold) ||
        !SignedByThreshold(file.Text, *file.Signature, parsed->Root, parsed->RootThreshold)) {
        return TKeyListVerdict::BadSignature;
    }
    // list is written only on acceptance. On any refusal, the caller's list is left as it was.
    list = *parsed;
    return TKeyListVerdict::Accepted;
}

TKeyListWalk WalkKeyLists(const TKeyList& trusted, const std::string& trustedText,
                          const std::function<TKeyListFile(int64_t)>& fetch) {
    TKeyListWalk walk;
    walk.Trusted = trusted;
    walk.TrustedText = trustedText;
    // Records the verdict, the file name (keys.json for 0) and the claimed version. It returns a
    // copy of walk with the steps already accepted.
    const auto refuse = [&](TKeyListVerdict verdict, int64_t fileVersion, int64_t claimed) {
        walk.Refused = verdict;
        walk.RefusedName = KeyListName(fileVersion);
        walk.RefusedVersion = claimed;
        return walk;
    };
    // keys.json is read first to learn the newest version. Here it is checked for size and form
    // only; its signature is checked when it is taken as the last step.
    const TKeyListFile newestFile = fetch(0);
    if (newestFile.State != TKeyListVerdict::Accepted) {
        return refuse(newestFile.State, 0, 0);
    }
    if (static_cast<int64_t>(newestFile.Text.size()) > kMaxKeyListBytes) {
        return refuse(TKeyListVerdict::Oversized, 0, 0);
    }
    const std::optional<TKeyList> newest = ParseKeyList(newestFile.Text);
    if (!newest) {
        return refuse(TKeyListVerdict::Malformed, 0, 0);
    }
    if (newest->Version < trusted.Version) {
        return refuse(TKeyListVerdict::VersionDown, 0, newest->Version);
    }
    // When already at the newest version, the server's keys.json must match the trusted text
    // exactly.
    if (newest->Version == trusted.Version) {
        if (newestFile.Text != trustedText) {
            return refuse(TKeyListVerdict::Different, 0, newest->Version);
        }
        return walk;
    }
    // For example, with trusted version 3 and newest version 5, keys.4.json is checked against
    // list 3. Then keys.json, which was already fetched, is checked as version 5 against list 4.
    for (int64_t version = trusted.Version + 1; version <= newest->Version; ++version) {
        // At most kMaxKeyListSteps versions are walked in one call, and StepsLeft reports that
        // more remain.
        if (version - trusted.Version > kMaxKeyListSteps) {
            walk.StepsLeft = true;
            break;
        }
        const bool last = version == newest->Version;
        const TKeyListFile file = last ? newestFile : fetch(version);
        TKeyList list;
        const TKeyListVerdict verdict = CheckKeyListStep(walk.Trusted, version, file, list);
        if (verdict != TKeyListVerdict::Accepted) {
            // For the report, the claimed version is parsed back from any file that arrived. A
            // refused last step is named keys.json.
            const std::optional<TKeyList> claimed =
                file.State == TKeyListVerdict::Accepted ? ParseKeyList(file.Text) : std::nullopt;
            return refuse(verdict, last ? 0 : version, claimed ? claimed->Version : 0);
        }
        // FastForward is set only when the online keys kept from the list before cannot reach the
        // new threshold. Once set, it stays set for the rest of the walk.
        if (list.FastForward && OldKeysCannotSign(walk.Trusted.Online, list)) {
            walk.FastForward = true;
        }
        // The trusted list is replaced only after the fast-forward test, which must compare
        // against the list before.
        walk.Trusted = list;
        walk.TrustedText = file.Text;
    }
    return walk;
}

std::string KeyFingerprint(const std::string& rawKey) {
    // Sixteen hex digits are the first 8 bytes of the hash.
    return km::Sha256Hex(rawKey).substr(0, 16);
}

}  // namespace qb
