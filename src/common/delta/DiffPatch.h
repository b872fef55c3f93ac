#pragma once

// Binary patches by approximate matching: over a suffix array of the base
// (libdivsufsort), each stretch of the new file is matched with a stretch of
// the base that agrees in most bytes, and stored as the bytewise difference
// to it (mostly zeros where a rebuilt program only shifted its addresses)
// plus the bytes that match nothing. The control, difference and extra
// streams are each compressed with zstd. Made for executables, where a small
// change moves code and data throughout and a prefix patch finds only short
// matches.
//
// A patch: "QBDIFF01", the new file's size, the compressed sizes of the
// control and difference streams (8 bytes each, little-endian), then the
// three zstd frames. The control stream holds triples (difference bytes,
// extra bytes, step in the base after them), each 8 bytes little-endian.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace km {

// The largest file (base or new) a diff patch is made for: the publisher
// needs the base, its suffix array (4 bytes a byte), the new file and the
// streams, about 5 x base + 3 x new, so 512 MiB files need some 4 GiB.
inline constexpr int64_t kMaxDiffPatchFile = int64_t{512} << 20;

// The patch that turns base into target. Raises km::Exception when zstd or
// the suffix sort fails, or a file is larger than kMaxDiffPatchFile.
std::string MakeDiffPatch(std::string_view base, std::string_view target, int level = 19);

// Applies the patch read (through Fs(), at its offsets) from patchFd against
// base, writing the result (through Fs()) to outFd and handing every piece
// written to onData. The result must be exactly size bytes; a control step
// outside the base or beyond size is refused. Memory beyond base: a few MiB
// of buffers and zstd windows, whatever the files' sizes. Returns "" or why
// it failed.
std::string ApplyDiffPatch(std::string_view base, int patchFd, int outFd, int64_t size,
                           const std::function<void(const char*, size_t)>& onData);

}  // namespace km
