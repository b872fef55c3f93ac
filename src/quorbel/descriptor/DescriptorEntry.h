#pragma once

// The record one update type's entry in the descriptor yields, as the
// program reads it and the publisher writes it (DescriptorSchema.h names
// its elements).

#include <string>
#include <vector>

#include "quorbel/descriptor/Rollout.h"

namespace qb {

// A delta package of a type's entry: applies to the installed package of
// the date Base and rebuilds the entry's package from it.
struct TDeltaData {
    std::string Base;
    std::string Url;
    std::string Sha256;
    std::string Size;
    // A "diffdelta": its manifest may name diff patches, which programs of
    // "delta" alone do not know; preferred where both lead from a release.
    bool Diff = false;
};

// One update type's entry: publication stamp, package URL, follow-up program
// and its parameters.
struct TConfigInfoXmlData {
    std::string Date;
    std::string Url;
    std::string ToRun;
    std::string RunParams;
    // The package's SHA-256 (lower-case hex) and size in bytes in a signed
    // descriptor.
    std::string Sha256;
    std::string Size;
    // Further sources of the same package ("mirror" elements, in order) and
    // the delta packages that lead to it ("delta" elements). Only a digest
    // lets a package from elsewhere be used.
    std::vector<std::string> Mirrors;
    std::vector<TDeltaData> Deltas;
    // The release in waves ("rollout"), and whether it skips them
    // ("critical").
    TRollout Rollout;
    bool Critical = false;

    void Reset() { *this = TConfigInfoXmlData(); }
};

}  // namespace qb
