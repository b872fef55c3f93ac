/*
 * Decides whether a descriptor entry offers a package, and whether it is new against the recorded
 * date.
 */
#include "quorbel/descriptor/PackageOffer.h"

#include <algorithm>

#include "quorbel/integrity/PackageDigest.h"

namespace qb {

bool OffersPackage(const TConfigInfoXmlData& entry) {
    return !entry.Date.empty() && !entry.Url.empty() && !PackageFileName(entry.Url).empty();
}

bool OffersNewPackage(const TConfigInfoXmlData& entry, const std::string& recorded,
                      const std::vector<std::string>& takenBack) {
    // A taken-back date is refused before anything else, even "force".
    if (std::find(takenBack.begin(), takenBack.end(), entry.Date) != takenBack.end()) {
        return false;
    }
    return OffersPackage(entry) && (entry.Date != recorded || entry.Date == kForceDate);
}

}  // namespace qb
