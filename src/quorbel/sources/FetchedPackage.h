#pragma once

// A package a run fetched: open, with its digest, lying in one of the run's
// own folders until it is placed where it waits for its installation.

#include <memory>
#include <string>

#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/sources/PartialDownload.h"

namespace qb {

struct TFetchedPackage {
    TFetchedPackage() = default;
    // A package that was not moved elsewhere (Moved) is deleted from the
    // run's folder; the open descriptor keeps it for whoever still unpacks
    // it.
    ~TFetchedPackage();
    TFetchedPackage(TFetchedPackage&&) = default;
    TFetchedPackage& operator=(TFetchedPackage&&) = default;

    // The package, open for reading: what was checked is what gets unpacked.
    km::TUniqueFd Archive;
    // Its SHA-256 (lower-case hex), computed as it arrived.
    std::string Digest;
    // Where it lies, under which name.
    km::TDir Folder;
    std::string Name;
    // Holds the folder of partial downloads while the package lies there.
    std::unique_ptr<TPartialDownload> Partial;
    TPackageSource Source = TPackageSource::None;
    // The practice's own source was set but failed (or is no address): what
    // the run warns of, though the package came from elsewhere.
    TProblem PracticeSourceProblem;
    // It was moved elsewhere (Folder and Name say where): no longer the
    // run's to delete.
    bool Moved = false;
};

}  // namespace qb
