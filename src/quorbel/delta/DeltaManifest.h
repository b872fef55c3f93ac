#pragma once

// The manifest inside a delta package: what the full package of the new
// release unpacks to (every folder, and every file with its mode, time, size
// and SHA-256), how each file is made from the installed release it applies
// to (the installed file as it is, a patch of it, or the file itself from the
// delta), and what the new release no longer has.
//
// One entry per line, fields separated by tabs, the path last:
//   qbdelta 1
//   type <type>
//   base <date of the installed release>
//   d <path>
//   f <mode> <mtime> <size> <sha256> same - - <path>
//   f <mode> <mtime> <size> <sha256> patch <base sha256> <entry> <path>
//   f <mode> <mtime> <size> <sha256> diff <base sha256> <entry> <path>
//   f <mode> <mtime> <size> <sha256> add - <entry> <path>
//   r <path>
// Paths are the full package's entry names ("patch/lib/x.so"); entries name
// the delta package's own files ("p/3", "a/7"); times are local
// "YYYYMMDDhhmmss", as a ZIP entry keeps them. A "patch" is a zstd patch
// (ZstdPatch.h), a "diff" one of approximate matching (DiffPatch.h); a
// manifest with a diff says "qbdelta 2" and travels in a delta of its own
// ("diffdelta" in the descriptor), which programs that know only version 1
// never read.

#include <cstdint>
#include <string>
#include <vector>

#include "quorbel/model/Result.h"

namespace qb {

struct TDeltaItem {
    enum class TKind { Folder, Same, Patch, Diff, Add };
    TKind Kind = TKind::Folder;
    std::string Path;
    // Files only: octal permission bits, time (seconds, as this machine
    // reads the local time written), size and SHA-256.
    unsigned Mode = 0644;
    int64_t MTime = 0;
    int64_t Size = 0;
    std::string Sha256;
    // Patch and Diff: the installed file's SHA-256; Patch, Diff and Add: the
    // delta's entry.
    std::string BaseSha256;
    std::string Entry;
};

struct TDeltaManifest {
    std::string Type;
    std::string Base;
    std::vector<TDeltaItem> Items;
    std::vector<std::string> Removed;
};

// The manifest's bytes.
std::string WriteDeltaManifest(const TDeltaManifest& manifest);

// A delta that cannot be used, for the reason why (Damaged, DeltaUnusable):
// the type is left to its full package.
TFailure DeltaUnusable(const std::string& why);

// The manifest of text, or why it is not one (DeltaUnusable, naming the
// line).
TResult<TDeltaManifest> ParseDeltaManifest(const std::string& text);

// The name of the manifest inside a delta package.
inline constexpr const char* kDeltaManifestName = "manifest";

}  // namespace qb
