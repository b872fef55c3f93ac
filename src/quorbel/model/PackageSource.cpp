/*
 * Maps each package source to its stable name and back, through the kPackageSources rows.
 */
#include "quorbel/model/PackageSource.h"

namespace qb {

const char* PackageSourceName(TPackageSource source) {
    return PackageSourceRow(source).Name;
}

std::optional<TPackageSource> PackageSourceNamed(std::string_view name) {
    for (const TPackageSourceRow& row : kPackageSources) {
        if (name == row.Name) {
            return row.Source;
        }
    }
    return std::nullopt;
}

}  // namespace qb
