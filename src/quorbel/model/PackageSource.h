#pragma once

// Where a package came from, as a run's report holds it: an enum, one row
// per value below. The row is the value's only name: the record's JSON, the
// tools' lines and what reads a record back all take it from there. How
// each source is asked lives in the chain of sources
// (sources/SourceChain.h), which names its links by these values.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "common/base/Translate.h"

namespace qb {

// A waiting archive ("local"), the vendor's server, a mirror (the
// descriptor's, or the practice's own source), the practice's cache, offline
// media.
enum class TPackageSource { None, Local, Server, Mirror, Cache, Media, Last = Media };

struct TPackageSourceRow {
    TPackageSource Source;
    // For scripts and the run's record, stable; "" for none.
    const char* Name;
    // How a type's line tells that its package came from there (German, the
    // catalogue's key); "" where nothing is told: the vendor's server, as
    // ever, and a waiting archive.
    const char* From;
};

inline constexpr TPackageSourceRow kPackageSources[] = {
    {TPackageSource::None, "", ""},
    {TPackageSource::Local, "local", ""},
    {TPackageSource::Server, "server", ""},
    {TPackageSource::Mirror, "mirror", km::TrNoop("vom Spiegelserver")},
    {TPackageSource::Cache, "cache", km::TrNoop("aus dem Zwischenspeicher")},
    {TPackageSource::Media, "media", km::TrNoop("vom Datenträger")},
};

// One row per value, in the values' order, and no name twice: a value finds
// its row at once, and a name its value.
constexpr bool PackageSourceRowsInOrder() {
    if (std::size(kPackageSources) != static_cast<size_t>(TPackageSource::Last) + 1) {
        return false;
    }
    for (size_t i = 0; i < std::size(kPackageSources); ++i) {
        if (kPackageSources[i].Source != static_cast<TPackageSource>(i)) {
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (std::string_view(kPackageSources[j].Name) == kPackageSources[i].Name) {
                return false;
            }
        }
    }
    return true;
}
static_assert(PackageSourceRowsInOrder(),
              "kPackageSources needs exactly one row per TPackageSource, in its order, each with "
              "a name of its own");

// The row of source (none's for a value that has no row).
constexpr const TPackageSourceRow& PackageSourceRow(TPackageSource source) {
    const auto index = static_cast<size_t>(source);
    return kPackageSources[index < std::size(kPackageSources) ? index : 0];
}

// The name of source, and the source of a name (none for a name no row has).
const char* PackageSourceName(TPackageSource source);
std::optional<TPackageSource> PackageSourceNamed(std::string_view name);

}  // namespace qb
