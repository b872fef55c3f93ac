#include "quorbel/integrity/DescriptorSignature.h"

#include <ctime>
#include <optional>
#include <set>
#include <string_view>

#include "common/base/KmException.h"
#include "common/base/TextUtil.h"
#include "common/crypto/Crypto.h"

namespace qb {
namespace {

// The SubjectPublicKeyInfo of an Ed25519 key is these 12 bytes and the raw
// key; 12 bytes are 16 base64 characters, so its base64 form is this prefix
// followed by the raw key's base64.
constexpr std::string_view kSpkiPrefixBase64 = "MCowBQYDK2VwAyEA";

}  // namespace

namespace {

// The years a published time may name: the system clock's time points reach
// from 1677 to 2262, and nothing the vendor publishes lies before 1970.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2261;

int Digits(const std::string& text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParsePublishedTime(const std::string& text) {
    static const std::string form = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != form.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        const bool ok = form[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == form[i];
        if (!ok) {
            return std::nullopt;
        }
    }
    using namespace std::chrono;
    const int year = Digits(text, 0, 4);
    const year_month_day day{std::chrono::year(year),
                             month(static_cast<unsigned>(Digits(text, 5, 2))),
                             std::chrono::day(static_cast<unsigned>(Digits(text, 8, 2)))};
    const int hour = Digits(text, 11, 2);
    const int minute = Digits(text, 14, 2);
    const int second = Digits(text, 17, 2);
    if (year < kFirstYear || year > kLastYear || !day.ok() || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    return sys_days(day) + hours(hour) + minutes(minute) + seconds(second);
}

std::chrono::sys_seconds PublishedTimePoint(const std::string& text) {
    return ParsePublishedTime(text).value_or(std::chrono::sys_seconds{});
}

bool IsPublishedTime(const std::string& text) {
    return ParsePublishedTime(text).has_value();
}

TDescriptorVerdict CheckDescriptor(const std::string& descriptor,
                                   const std::optional<std::string>& signatureText,
                                   const std::vector<std::string>& keys,
                                   const std::string& published, const std::string& lastAccepted,
                                   const std::string& now, const std::string& supersedes,
                                   const std::string& superseded, int threshold) {
    const int signers = signatureText ? CountSigningKeys(descriptor, *signatureText, keys) : -1;
    if (signers < 0) {
        return TDescriptorVerdict::NoSignature;
    }
    if (signers == 0) {
        return TDescriptorVerdict::BadSignature;
    }
    if (signers < threshold) {
        return TDescriptorVerdict::TooFewKeys;
    }
    if (!IsPublishedTime(published)) {
        return TDescriptorVerdict::NoPublished;
    }
    if (IsPublishedTime(now)) {
        const std::string limit = PublishedTimeOf(PublishedTimePoint(now) + std::chrono::hours(24));
        if (published > limit) {
            return TDescriptorVerdict::NotYetValid;
        }
    }
    if (IsPublishedTime(superseded) &&
        (published == superseded ||
         (published > superseded && IsPublishedTime(now) && now < superseded))) {
        return TDescriptorVerdict::Older;
    }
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
    if (expires.empty()) {
        return false;
    }
    if (!IsPublishedTime(expires) || !IsPublishedTime(now)) {
        return true;
    }
    return PublishedTimeOf(PublishedTimePoint(expires) + allowance) < now;
}

std::string PublishedTimeOf(std::chrono::system_clock::time_point time) {
    return PublishedTimeOf(std::chrono::floor<std::chrono::seconds>(time));
}

std::string PublishedTimeOf(std::chrono::sys_seconds time) {
    const std::time_t seconds = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::vector<std::string> DecodePublicKeys(const std::vector<std::string>& base64Keys) {
    std::vector<std::string> keys;
    for (const std::string& given : base64Keys) {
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
