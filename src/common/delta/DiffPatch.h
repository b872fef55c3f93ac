#pragma once

// Binary patches by approximate matching: over a suffix array of the base
// (libdivsufsort), each stretch of the new file is matched with a stretch of
// the base that agrees in most bytes, and stored as the bytewise difference
// to it plus the bytes that match nothing. Made for executables, where a
// small change moves code and data throughout and a prefix patch finds only
// short matches. For x86-64 programs the old bytes are first rewritten as
// the rebuilt program would have them (ReferencePredictor.h): calls, jumps,
// operands, debugging information and unwinding tables that point at what
// moved then differ in nothing, and the differences left are mostly the
// changed code itself.
//
// A patch of the second version: "QBDIFF02", the new file's size, a flags
// field (0), the sizes of the layout frame, the control stream and the
// difference stream, a field left 0 (8 bytes each, little-endian), then the
// zstd frames of the layout (ProgramLayout.h; none when nothing is
// predicted), the control stream, the differences and the extra bytes. The
// control stream holds triples (difference bytes, extra bytes, step in the
// base after them), each a LEB128 number, the step zigzag-coded. The
// streams are compressed side by side.
//
// Patches of the first version ("QBDIFF01": size, a filter, the sizes of
// the control, difference and second difference stream, then the frames;
// the filter 1 splits the differences by a guess at x86 displacements)
// still apply; none is made any more. Their control triples are 8 bytes a
// number, little-endian.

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
// of buffers and zstd windows, and for a patch that predicts, some 100
// bytes per step of the control stream (refused beyond 16384 + size / 512
// steps) and a few bytes per KiB of the base's debugging information. Returns "" or
// why it failed.
std::string ApplyDiffPatch(std::string_view base, int patchFd, int outFd, int64_t size,
                           const std::function<void(const char*, size_t)>& onData);

}  // namespace km
