#pragma once

// A delta package: what turns the installed release of an earlier date into
// the package just written, a few changed files instead of all of them (see
// quorbel/DeltaManifest.h for what it holds).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qbpublish {

struct TDeltasWritten {
    // The delta of zstd patches, which every program reads (manifest version
    // 1), was written.
    bool Plain = false;
    // The delta that may hold diff patches too ("diffdelta"), for programs
    // that know them, was written: only where some file is smaller so.
    bool Diff = false;
    // Why one was not written (larger than half the package, a name the
    // manifest cannot list).
    std::string Why;
    // What the publisher should hear though the deltas were written: a diff
    // patch that did not rebuild its file, left out.
    std::vector<std::string> Warnings;
};

// Writes the delta of type from the earlier release whose source folder is
// baseRoot (holding baseRoot/type) to the full package fullZip, made from
// sourceRoot, as deltaFile, and, unless diffDeltaFile is empty, the delta
// with each file's smaller patch of either method as diffDeltaFile; their
// entries protected with passwordBytes as the package's are. A delta larger
// than half the full package is not written.
//
// Where a file's diff patch is at most half its zstd patch made fast (level
// 3, beside the diff patch), the slow zstd patch (level 19, the bulk of the
// time for a program) is not made and deltaFile carries the fast one: the
// programs that read only zstd patches get a correct delta, somewhat larger.
// If deltaFile would then be larger than half the package, and so not
// written, those patches are made again (two at a time) at a middle level
// (13) and, if that is not enough, at level 19, so that those programs keep
// a delta rather than the full package.
TDeltasWritten WriteDelta(const std::filesystem::path& sourceRoot,
                          const std::filesystem::path& baseRoot, const std::string& type,
                          const std::string& baseDate, const std::string& passwordBytes,
                          const std::filesystem::path& fullZip,
                          const std::filesystem::path& deltaFile,
                          const std::filesystem::path& diffDeltaFile);

}  // namespace qbpublish
