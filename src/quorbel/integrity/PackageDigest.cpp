/*
 * Derives a package's storage name from its URL, keeping it only if km::IsSafeName accepts it, and
 * recognises a SHA-256 written as lower-case hex.
 */
#include "quorbel/integrity/PackageDigest.h"

#include "common/files/PathUtil.h"
#include "common/files/SafeName.h"

namespace qb {

std::string PackageFileName(const std::string& url) {
    const std::string name = km::ExtractUrlFileName(url);
    return km::IsSafeName(name) ? name : std::string();
}

bool IsSha256Hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace qb
