#pragma once

// Whether a type's shared folder already holds the release a delta makes:
// another workstation of the practice rebuilt it from the same delta. Then
// this workstation records the release without downloading or installing
// anything, instead of fetching the full package because its own record
// still names the delta's base.

#include <functional>
#include <string>

#include "common/files/Dir.h"
#include "quorbel/delta/DeltaManifest.h"

namespace qb {

// True when target (the type's folder) holds exactly the tree of manifest:
// every folder, and every file as a plain file (no link) of the manifest's
// size and SHA-256, and nothing else but the type's waiting archive
// ("<type>.zip" at the top). The files a delta changes are looked at first,
// so a folder still at the base release is told after one file. False as
// soon as anything differs, cannot be read, or shouldStop says so.
bool FolderHoldsRelease(const TDeltaManifest& manifest, const std::string& type,
                        const km::TDir& target, const std::function<bool()>& shouldStop);

}  // namespace qb
