#pragma once

// What an extraction will do, decided before anything is written: the
// entries in central-directory order, each checked (its name, the version
// needed, its method and encryption), up to the first one that may not be
// extracted; and whether the entries may be written by several threads at
// once with the very result one thread writing them in order would have.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace km {

class TZipDirectoryReader;

struct TZipPlannedEntry {
    zip_uint64_t Index = 0;
    // Below the target, "/" between folders.
    std::string Path;
    bool Folder = false;
    // Its central header says it is encrypted.
    bool Encrypted = false;
};

struct TZipExtractionPlan {
    std::vector<TZipPlannedEntry> Entries;
    // Why the entry after the last one in Entries may not be extracted (the
    // text the extraction throws once it has extracted the ones before it);
    // empty when every entry may.
    std::string Refusal;
    // The declared size of the files in Entries, and their number.
    uint64_t Bytes = 0;
    std::size_t Files = 0;

    // Whether no two entries land on one name (a later entry of a path
    // replaces an earlier one, a file may stand where another entry needs a
    // folder), also on a file system that ignores case: only then does
    // writing them in any order give what writing them in order gives.
    bool NamesAreDistinct() const;
};

// Checks every entry of archive in directory order; directory reads the
// same archive's central directory. Throws EZipError ("Unhandled Archive
// Type") when the two disagree.
TZipExtractionPlan PlanExtraction(zip_t* archive, TZipDirectoryReader& directory);

}  // namespace km
