#pragma once

// Downloading one type's package: decided from the descriptor's entry and
// the recorded date, fetched into the run's working folders, in a signed
// build checked against its signed digest, then put where it waits for its
// installation (the type's archive folder).

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"
#include "quorbel/ConfigInfoXml.h"
#include "quorbel/PartialDownload.h"
#include "quorbel/RunContext.h"

namespace qb {

struct TDownload {
    TDownload() = default;
    // A package that never reached its place is deleted from the run's own
    // folders; the open descriptor keeps it for whoever still unpacks it.
    ~TDownload();
    TDownload(TDownload&&) = default;
    TDownload& operator=(TDownload&&) = default;

    // 0 (downloaded), -1001 (nothing new), -3 (failed or stopped), -1002
    // (stopped after it completed), -2 (not the package the vendor signed).
    int32_t Code = 0;
    // The downloaded package, open: what was checked is what gets unpacked.
    // Invalid when it did not reach its place (PlaceError says why).
    km::TUniqueFd Archive;
    // Where it lies: in the run's own folders until PlaceDownload puts it
    // where it waits (Placed).
    km::TDir Folder;
    std::string Name;
    bool Placed = false;
    // Holds the folder of partial downloads while the package lies there.
    std::unique_ptr<TPartialDownload> Partial;
    std::string PlaceError;
    // Where the package went to another file system, the copy that waits in
    // its folder (device and inode; zero otherwise): the unpacked file is the
    // original, and either may be deleted afterwards.
    struct stat PlacedCopy {};
    // The package's SHA-256 (lower-case hex), computed as it arrived.
    std::string Digest;
};

// DownloadConfigZipIfNew: the package of the entry of report.Type when it
// is new against lastConfigUpdate (OffersNewPackage; -1001 otherwise), which
// then holds the entry's date. The package comes from the practice's cache
// when it holds it, else from the first of its sources that yields it (the
// practice's own source, the server, the mirrors; offline media instead of
// all of them); report.Source says which. Failures set report's problem.
TDownload DownloadConfigZipIfNew(const TRunContext& context, const TConfigInfoXmlData& entry,
                                 std::string& lastConfigUpdate, TTypeReport& report);

// Puts a downloaded package where it waits for its installation: archiveName
// in folder. With an invalid folder it stays in the run's own folders (a
// type folder the run does not enter). PlaceError says why it failed; the
// package is then closed.
void PlaceDownload(TDownload& download, const km::TDir& folder, const std::string& archiveName);

// The product's value (machine hive, below the product's key) that names the
// practice's own package source: a web server on the practice's network
// holding the packages under their file names, tried before the vendor's.
inline constexpr const char* kPackageSourceValue = "PackageSource";

// The registry value that keeps a signed package's verified digest until it
// is installed.
std::string ArchiveDigestRegKey(const std::string& project, const std::string& type);

}  // namespace qb
