#pragma once

// What stands at a name, in one digest: the SHA-256 of its manifest of files
// (every entry below it with its relative path, type, mode, owner, and for a
// file its size and modification time to the nanosecond, for a link its
// text). Any change to the content (a file written, replaced, added,
// removed, renamed, chmod'ed) changes the digest; renaming the entry
// itself, or the folder it lies in, does not, and neither does a copy that
// keeps times (a backup restored with cp -a). Only metadata is read, so it
// costs one fstatat per entry, whatever the files hold. Links are never
// followed. A product user who sets a file's time back after changing it
// fools the digest only about the product's own data, which such a user may
// change anyway.
//
// Two things the product keeps in a folder others may write are told apart
// by it: what a workstation installed and recorded, and what stands there
// now.

#include <optional>
#include <string>
#include <vector>

#include "common/files/Dir.h"

namespace qb {

// The digest of the entry name in the held folder parent (64 hex digits):
// a folder with everything in it, a plain file, or a link as what it is.
// "" when nothing stands there; nothing when it cannot be read whole (a
// folder deeper than kMaxDigestDepth, one that cannot be listed), which
// matches no digest recorded.
std::optional<std::string> EntryDigest(const km::TDir& parent, const std::string& name);

// One digest of several entries of the held folder dir, each as
// EntryDigest takes it (a missing one counts as missing); nothing when one
// cannot be read.
std::optional<std::string> EntriesDigest(const km::TDir& dir,
                                         const std::vector<std::string>& names);

// The digest of the entries at relPaths below the held folder root, each by
// itself (a folder's own line, not its content), reached without links; a
// path that is not there, or whose folder is not, counts as missing.
std::string PathsDigest(const km::TDir& root, const std::vector<std::string>& relPaths);

// The deepest folder a digest walks into.
inline constexpr int kMaxDigestDepth = 64;

}  // namespace qb
