/*
 * Checks the verdict CheckDescriptor gives a descriptor from its bytes, an optional base64
 * signature, the trusted public keys, its published time, the last accepted time, and in the later
 * cases the current time and superseded times. It also covers HasExpired on years the program
 * cannot represent and DecodePublicKeys on the forms a key may take. Signatures come from freshly
 * generated Ed25519 keys, so each one verifies only for the exact bytes it signed. The tables show
 * NoSignature for an absent or undecodable signature, BadSignature for one that decodes but does
 * not verify, NoPublished for a missing or malformed time, and NotYetValid or Older for times that
 * come too early or too late.
 */
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/PublishedTime.h"

#include <gtest/gtest.h>

#include "common/base/KmException.h"
#include "common/crypto/Crypto.h"

namespace {

using qb::TDescriptorVerdict;

TEST(DescriptorSignature, OnlyADescriptorSignedByAKeyAndNotOlderIsAccepted) {
    const km::TEd25519Key first = km::TEd25519Key::Generate();
    const km::TEd25519Key second = km::TEd25519Key::Generate();
    // This key is generated but never put into the trusted list, so anything it signs must be
    // rejected as BadSignature.
    const km::TEd25519Key unknown = km::TEd25519Key::Generate();
    const std::vector<std::string> keys = {first.PublicKey(), second.PublicKey()};
    const std::string descriptor = "<configinfo><published>2026-12-10T12:00:00Z</published>";
    const std::string now = "2026-12-10T12:00:00Z";
    // The signature is passed to CheckDescriptor as base64 text. A trailing newline is tolerated,
    // but cutting four characters or replacing the first one with "!" gives NoSignature, not
    // BadSignature.
    const auto sign = [&](const km::TEd25519Key& key, const std::string& text) {
        return km::EncodeBase64(key.Sign(text));
    };
    const std::string good = sign(first, descriptor);
    std::string edited = descriptor;
    // Flipping the low bit of byte 3 turns its 'n' (0x6E) into 'o' (0x6F), so the good signature
    // no longer matches the bytes.
    edited[3] ^= 1;
    const struct {
        const char* name;
        std::optional<std::string> signature;
        std::string bytes;
        std::string published;
        std::string last;
        // An empty last means no time has been accepted before. A published time equal to last is
        // still Accepted; only a strictly earlier one is Older.
        TDescriptorVerdict verdict;
    } cases[] = {
        {"good", good, descriptor, now, "", TDescriptorVerdict::Accepted},
        {"by the second key", sign(second, descriptor), descriptor, now, "",
         TDescriptorVerdict::Accepted},
        {"with a line break", good + "\n", descriptor, now, "", TDescriptorVerdict::Accepted},
        {"no signature file", std::nullopt, descriptor, now, "", TDescriptorVerdict::NoSignature},
        {"truncated base64", good.substr(0, good.size() - 4), descriptor, now, "",
         TDescriptorVerdict::NoSignature},
        {"garbled base64", "!" + good.substr(1), descriptor, now, "",
         TDescriptorVerdict::NoSignature},
        {"an unknown key", sign(unknown, descriptor), descriptor, now, "",
         TDescriptorVerdict::BadSignature},
        {"an edited byte", good, edited, now, "", TDescriptorVerdict::BadSignature},
        {"another descriptor's signature", sign(first, "other"), descriptor, now, "",
         TDescriptorVerdict::BadSignature},
        {"no published time", good, descriptor, "", "", TDescriptorVerdict::NoPublished},
        {"a malformed time", good, descriptor, "2026-12-10 12:00:00", "",
         TDescriptorVerdict::NoPublished},
        {"older than the last", good, descriptor, now, "2026-12-10T12:00:01Z",
         TDescriptorVerdict::Older},
        {"as old as the last", good, descriptor, now, now, TDescriptorVerdict::Accepted},
        {"newer than the last", good, descriptor, now, "2025-01-01T00:00:00Z",
         TDescriptorVerdict::Accepted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qb::CheckDescriptor(c.bytes, c.signature, keys, c.published, c.last), c.verdict)
            << c.name;
    }
}

// An expiry the program cannot represent is a malformed one: refused.
TEST(DescriptorSignature, AnExpiryOfAYearOutOfReachIsRefused) {
    // A year beyond what the program represents counts as expired even though it lies far ahead.
    // 2261 is still within range and is not expired against a 2026 "now".
    EXPECT_TRUE(qb::HasExpired("9999-12-31T23:59:59Z", "2026-12-10T12:00:00Z"));
    EXPECT_FALSE(qb::HasExpired("2261-12-31T23:59:59Z", "2026-12-10T12:00:00Z"));
}

// A time set wrong by the vendor: a descriptor from more than a day ahead of
// the machine is not valid yet; one accepted by mistake is superseded once
// by a descriptor that names exactly its time.
TEST(DescriptorSignature, TimesFromTheFutureAndTheWayBack) {
    const km::TEd25519Key key = km::TEd25519Key::Generate();
    const std::vector<std::string> keys = {key.PublicKey()};
    const std::string bytes = "<configinfo/>";
    const std::string signature = km::EncodeBase64(key.Sign(bytes));
    const std::string now = "2026-12-10T12:00:00Z";
    const std::string wrong = "2030-01-01T00:00:00Z";
    // The supersedes field lets a descriptor older than last be accepted only when it equals last
    // exactly: the rows with a different time, a later last, or a supersedes earlier than its own
    // time all give Older.
    const struct {
        const char* name;
        std::string published;
        std::string last;
        std::string supersedes;
        // Exactly 24 hours ahead of now is Accepted. One second more is NotYetValid.
        TDescriptorVerdict verdict;
    } cases[] = {
        {"a day ahead: a signing clock a little fast", "2026-12-11T12:00:00Z", "", "",
         TDescriptorVerdict::Accepted},
        {"more than a day ahead", "2026-12-11T12:00:01Z", "", "", TDescriptorVerdict::NotYetValid},
        {"years ahead", wrong, "", "", TDescriptorVerdict::NotYetValid},
        {"after a wrong time was accepted", now, wrong, "", TDescriptorVerdict::Older},
        {"superseding exactly that time", now, wrong, wrong, TDescriptorVerdict::Accepted},
        {"superseding another time", now, wrong, "2029-01-01T00:00:00Z", TDescriptorVerdict::Older},
        {"the superseding one replayed later", now, "2026-12-10T12:00:01Z", wrong,
         TDescriptorVerdict::Older},
        {"superseding a time before its own", "2026-12-10T12:00:00Z", "2026-12-10T13:00:00Z",
         "2026-12-10T11:00:00Z", TDescriptorVerdict::Older},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            qb::CheckDescriptor(bytes, signature, keys, c.published, c.last, now, c.supersedes),
            c.verdict)
            << c.name;
    }
    // Once superseded, the wrong time stays refused, and so does anything
    // after it that only a clock as wrong could have made.
    const std::string superseded = "2026-12-11T00:00:00Z";
    // Against this superseded time, a replay of that exact time is always Older. A later time is
    // Older while now is still before it, but Accepted once the clock has passed it. A time before
    // it and after last is Accepted.
    const std::string last = "2026-12-10T11:00:00Z";
    const struct {
        const char* name;
        std::string published;
        std::string now;
        TDescriptorVerdict verdict;
    } afterwards[] = {
        {"the superseded descriptor replayed", superseded, now, TDescriptorVerdict::Older},
        {"a time after it, before the clock got there", "2026-12-11T01:00:00Z", now,
         TDescriptorVerdict::Older},
        {"the vendor's next release", "2026-12-10T12:30:00Z", now, TDescriptorVerdict::Accepted},
        {"a release after the clock passed it", "2026-12-11T06:00:00Z", "2026-12-12T00:00:00Z",
         TDescriptorVerdict::Accepted},
        {"the superseded one after the clock passed it", superseded, "2026-12-12T00:00:00Z",
         TDescriptorVerdict::Older},
    };
    for (const auto& c : afterwards) {
        EXPECT_EQ(
            qb::CheckDescriptor(bytes, signature, keys, c.published, last, c.now, "", superseded),
            c.verdict)
            << c.name;
    }
}

// A bare 32-byte key in base64 decodes to itself. The same key behind the fixed 12-byte prefix
// decodes to just the 32 bytes. A 31-byte key or text that is not base64 throws EInternalError.
TEST(DescriptorSignature, TheBuildsKeysAreDecodedStrictly) {
    const km::TEd25519Key key = km::TEd25519Key::Generate();
    EXPECT_EQ(qb::DecodePublicKeys({km::EncodeBase64(key.PublicKey())}),
              std::vector<std::string>{key.PublicKey()});
    // The form "openssl pkey -pubout -outform DER | base64" writes.
    const std::string spki =
        std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + key.PublicKey();
    EXPECT_EQ(qb::DecodePublicKeys({km::EncodeBase64(spki)}),
              std::vector<std::string>{key.PublicKey()});
    EXPECT_THROW(qb::DecodePublicKeys({km::EncodeBase64(key.PublicKey().substr(1))}),
                 km::EInternalError);
    EXPECT_THROW(qb::DecodePublicKeys({"not base64"}), km::EInternalError);
}

}  // namespace
