#include "quorbel/descriptor/PackageOffer.h"

#include "quorbel/integrity/PackageDigest.h"

namespace qb {

bool OffersPackage(const TConfigInfoXmlData& entry) {
    return !entry.Date.empty() && !entry.Url.empty() && !PackageFileName(entry.Url).empty();
}

bool OffersNewPackage(const TConfigInfoXmlData& entry, const std::string& recorded,
                      const std::string& rolledBack) {
    if (!rolledBack.empty() && entry.Date == rolledBack) {
        return false;
    }
    return OffersPackage(entry) && (entry.Date != recorded || entry.Date == kForceDate);
}

}  // namespace qb
