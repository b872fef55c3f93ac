/*
 * Judges a signed descriptor. It counts the distinct keys whose Ed25519 signature verifies over
 * the exact bytes, then checks its published time against now, the last accepted time and a
 * superseded one. It also decides expiry and turns the build's base64 keys into raw keys. Times
 * are compared as text throughout.
 */
#include "quorbel/integrity/DescriptorSignature.h"

#include <optional>
#include <set>
#include <string_view>

#include "common/base/KmException.h"
#include "common/base/TextUtil.h"
#include "common/crypto/Crypto.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qb {
namespace {

// The SubjectPublicKeyInfo of an Ed25519 key is these 12 bytes and the raw
// key; 12 bytes are 16 base64 characters, so its base64 form is this prefix
// followed by the raw key's base64.
constexpr std::string_view kSpkiPrefixBase64 = "MCowBQYDK2VwAyEA";

}  // namespace

TDescriptorVerdict CheckDescriptor(const std::string& descriptor,
                                   const std::optional<std::string>& signatureText,
                                   const std::vector<std::string>& keys,
                                   const std::string& published, const std::string& lastAccepted,
                                   const std::string& now, const std::string& supersedes,
                                   const std::string& superseded, int threshold) {
    // A missing signature file and one with no decodable signature both give NoSignature.
    const int signers = signatureText ? CountSigningKeys(descriptor, *signatureText, keys) : -1;
    if (signers < 0) {
        return TDescriptorVerdict::NoSignature;
    }
    if (signers == 0) {
        return TDescriptorVerdict::BadSignature;
    }
    // With threshold 2, one valid signer gives TooFewKeys, not BadSignature.
    if (signers < threshold) {
        return TDescriptorVerdict::TooFewKeys;
    }
    if (!IsPublishedTime(published)) {
        return TDescriptorVerdict::NoPublished;
    }
    if (IsPublishedTime(now)) {
        // A day of allowance past now; later publication is refused.
        const std::string limit = PublishedTimeOf(PublishedTimePoint(now) + std::chrono::hours(24));
        if (published > limit) {
            return TDescriptorVerdict::NotYetValid;
        }
    }
    // With superseded T: published T is Older. A time after T is also Older while now lies before
    // T.
    if (IsPublishedTime(superseded) &&
        (published == superseded ||
         (published > superseded && IsPublishedTime(now) && now < superseded))) {
        return TDescriptorVerdict::Older;
    }
    // An older descriptor passes only when its supersedes equals lastAccepted and lies after its
    // own time.
    if (IsPublishedTime(lastAccepted) && published < lastAccepted) {
        // The vendor's way out of a time set wrong once: the very time that
        // was accepted by mistake, named as superseded.
        const bool supersedesLast =
            IsPublishedTime(supersedes) && supersedes == lastAccepted && supersedes > published;
        if (!supersedesLast) {
            return TDescriptorVerdict::Older;
        }
    }
    return TDescriptorVerdict::Accepted;
}

int CountSigningKeys(const std::string& descriptor, const std::string& signatureText,
                     const std::vector<std::string>& keys) {
    std::vector<std::string> signatures;
    // Lines that are not strict base64 of a signature-sized value are skipped silently.
    for (const std::string& line : km::SplitText(signatureText, '\n')) {
        const std::optional<std::string> signature = km::DecodeBase64Strict(km::Trim(line));
        if (signature && signature->size() == km::kEd25519SignatureSize) {
            signatures.push_back(*signature);
        }
    }
    if (signatures.empty()) {
        return -1;
    }
    // Each key once, however often the build names it or it signed.
    std::set<std::string> signers;
    // The set counts each key once, and break stops checking a key after its first match.
    for (const std::string& key : keys) {
        for (const std::string& signature : signatures) {
            if (km::VerifyEd25519(key, descriptor, signature)) {
                signers.insert(key);
                break;
            }
        }
    }
    return static_cast<int>(signers.size());
}

bool HasExpired(const std::string& expires, const std::string& now, std::chrono::hours allowance) {
    // No expires value never expires; an invalid expires or now is refused.
    if (expires.empty()) {
        return false;
    }
    if (!IsPublishedTime(expires) || !IsPublishedTime(now)) {
        return true;
    }
    // With expires 10:00, allowance 2 hours and now 12:30, the limit 12:00 is before now, so it
    // has expired.
    return PublishedTimeOf(PublishedTimePoint(expires) + allowance) < now;
}

std::vector<std::string> DecodePublicKeys(const std::vector<std::string>& base64Keys) {
    std::vector<std::string> keys;
    for (const std::string& given : base64Keys) {
        // The SPKI prefix is stripped when present; what remains must decode to exactly the raw
        // key size.
        const std::string text =
            given.starts_with(kSpkiPrefixBase64) ? given.substr(kSpkiPrefixBase64.size()) : given;
        const std::optional<std::string> key = km::DecodeBase64Strict(text);
        if (!key || key->size() != km::kEd25519PublicKeySize) {
            throw km::EInternalError("Not an Ed25519 public key: " + given +
                                     " (qbpublish pubkey KEY.pem prints the line to use)");
        }
        keys.push_back(*key);
    }
    return keys;
}

}  // namespace qb
