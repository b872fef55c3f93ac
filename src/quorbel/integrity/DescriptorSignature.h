#pragma once

// Signed updates. A vendor who signs publishes beside configinfo.xml the file
// configinfo.xml.sig (base64 of the Ed25519 signature over the exact bytes of
// the descriptor), a "published" time in the descriptor and a "sha256" per
// package. A build with the vendor's public keys accepts a descriptor only
// when one of them made its signature and it is not older than the last one
// it accepted (an old, genuinely signed descriptor replayed by an attacker
// would bring an old package back).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qb {

enum class TDescriptorVerdict {
    Accepted,
    NoSignature,   // no signature file, or not base64 of 64 bytes
    BadSignature,  // made by none of the keys, or over other bytes
    NoPublished,   // signed, but without a valid "published" time
    Older,         // older than the last descriptor accepted
    NotYetValid,   // published more than a day after the checking machine's now
    TooFewKeys,    // signed by fewer distinct keys than the threshold asks
    Expired,       // its "expires" time lies before now (or is not a time)
};

// The verdict on a descriptor's exact bytes, the text of its signature file
// (nothing when there was none), the raw 32-byte public keys, its
// "published" value and the last accepted one ("" when none). With now (a
// published time), a descriptor published more than a day later is not yet
// valid. supersedes, the descriptor's "supersedes" value, lets a vendor
// recover from a wrong time once: a descriptor older than the last accepted
// one is accepted when it names exactly that last time as superseded (and
// that time lies after its own); the next one must then be newer again.
// superseded is the wrong time a product gave up that way ("" when none):
// a descriptor of that time is Older from then on, and so is any later one
// while now lies before it (only a clock as wrong could have made it), so
// that a replay cannot undo the recovery.
// signatureText may hold several signatures, one a line: the descriptor
// needs the signatures of threshold distinct keys (a key counts once, however
// often it signed).
TDescriptorVerdict CheckDescriptor(const std::string& descriptor,
                                   const std::optional<std::string>& signatureText,
                                   const std::vector<std::string>& keys,
                                   const std::string& published, const std::string& lastAccepted,
                                   const std::string& now = {}, const std::string& supersedes = {},
                                   const std::string& superseded = {}, int threshold = 1);

// How many distinct keys made one of the signatures in signatureText (one
// base64 signature a line); -1 when it holds no signature at all.
int CountSigningKeys(const std::string& descriptor, const std::string& signatureText,
                     const std::vector<std::string>& keys);

// Whether a descriptor whose "expires" value is expires ("" for none) is
// refused at now (published times): it expired more than allowance ago, or
// names no valid time.
bool HasExpired(const std::string& expires, const std::string& now,
                std::chrono::hours allowance = std::chrono::hours(0));

// The raw keys of a build's list of base64 public keys: the raw 32 bytes,
// or the SubjectPublicKeyInfo that "openssl pkey -pubout" writes. Throws
// km::EInternalError for anything else.
std::vector<std::string> DecodePublicKeys(const std::vector<std::string>& base64Keys);

}  // namespace qb
