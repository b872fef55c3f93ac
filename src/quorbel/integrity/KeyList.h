#pragma once

// The vendor's key list, for builds that pin root keys instead of the keys
// that sign descriptors. The project folder holds the newest list as
// keys.json and every version as keys.N.json, each with its signatures
// (".sig", one base64 signature a line). A list names the online keys that
// sign descriptors and how many of them must, and the root keys that sign
// the next list and how many of them must; version N+1 counts only when a
// threshold of version N's root keys and a threshold of its own signed it.
// So an offline root replaces a lost or stolen online key, or itself,
// without a new build, and a server can neither roll a product's list back
// nor skip a step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb {

struct TKeyList {
    // 0: the build's pinned root keys, before any list was trusted.
    int64_t Version = 0;
    // A published time; "" only for version 0.
    std::string Expires;
    // Raw 32-byte Ed25519 keys, each once.
    std::vector<std::string> Online;
    int Threshold = 0;
    std::vector<std::string> Root;
    int RootThreshold = 0;
    // The list asks products to forget the last published time they
    // accepted: the way back from an online key that signed a time far
    // ahead (honoured only where the online keys it keeps of the list before
    // cannot meet its threshold alone).
    bool FastForward = false;
};

// A larger list file is refused unread.
inline constexpr int64_t kMaxKeyListBytes = 64 * 1024;
// A run walks at most this many versions; the rest on the next run.
inline constexpr int kMaxKeyListSteps = 256;

// The list that text holds, or nothing when it is not a valid one (keys not
// 32 bytes of base64, a key twice, thresholds outside 1 to their keys'
// count, an expiry that is no published time).
std::optional<TKeyList> ParseKeyList(const std::string& text);

// The text of a list as qbpublish writes it (one JSON object).
std::string KeyListText(const TKeyList& list);

// The build's root keys as the version-0 list every walk starts from.
TKeyList PinnedRootList(std::vector<std::string> rootKeys, int rootThreshold);

// The files "keys.json" and "keys.N.json" as a walk reads them.
std::string KeyListName(int64_t version);

// Whether name is one of those or its ".sig".
bool IsKeyListFileName(const std::string& name);

enum class TKeyListVerdict {
    Accepted,
    Missing,       // not on the server (or not readable)
    Oversized,     // larger than kMaxKeyListBytes
    Malformed,     // not a key list
    VersionDown,   // an older version than the one it should be
    Skipped,       // a newer version than the one it should be
    BadSignature,  // not signed by a threshold of the old and of its own root keys
    Different,     // the trusted version, but other text
};

struct TKeyListFile {
    TKeyListVerdict State = TKeyListVerdict::Accepted;  // Missing, Oversized or Accepted
    std::string Text;
    std::optional<std::string> Signature;
};

// The verdict on file as version `version` after trusted; list receives the
// list when Accepted.
TKeyListVerdict CheckKeyListStep(const TKeyList& trusted, int64_t version, const TKeyListFile& file,
                                 TKeyList& list);

struct TKeyListWalk {
    // The newest list reached (trusted itself when no step was taken).
    TKeyList Trusted;
    std::string TrustedText;
    // A step the server offered was refused: why, the file and the version
    // the file claims (0 when unknown).
    TKeyListVerdict Refused = TKeyListVerdict::Accepted;
    std::string RefusedName;
    int64_t RefusedVersion = 0;
    // The server's newest version lies further than kMaxKeyListSteps ahead.
    bool StepsLeft = false;
    // A step with FastForward took signing away from the online keys before.
    bool FastForward = false;
};

// Walks from trusted (trustedText: its text, "" for version 0) to the
// newest list: fetch(0) gives keys.json, fetch(N) keys.N.json.
TKeyListWalk WalkKeyLists(const TKeyList& trusted, const std::string& trustedText,
                          const std::function<TKeyListFile(int64_t)>& fetch);

// A key's short fingerprint: the first 16 hexadecimal digits of its SHA-256.
std::string KeyFingerprint(const std::string& rawKey);

}  // namespace qb
