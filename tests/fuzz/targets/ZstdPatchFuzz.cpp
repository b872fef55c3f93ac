// Zstd patches as a server or a planted delta may bring them: the input is
// the installed file and the patch (FuzzInput.h). Whatever the bytes, the
// patch is refused or yields at most the bytes allowed, all of them both
// written and handed on.

#include "common/delta/ZstdPatch.h"
#include "support/FuzzCheck.h"
#include "support/FuzzInput.h"
#include "support/MemFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int64_t kMaxBytes = int64_t{1} << 20;
    const std::vector<std::string> parts = kmfuzz::SplitParts(data, size, 2);
    const kmfuzz::TMemFile patch(parts[1]);
    const kmfuzz::TMemFile out;
    int64_t handed = 0;
    // A refusal is as good an outcome as a file; what counts is what was made.
    (void)km::ApplyZstdPatch(
        parts[0], patch.Fd(), out.Fd(), kMaxBytes,
        [&](const char*, size_t count) { handed += static_cast<int64_t>(count); });
    kmfuzz::FuzzCheck(handed == out.Size(), "a zstd patch handed on other bytes than it wrote");
    kmfuzz::FuzzCheck(handed <= kMaxBytes, "a zstd patch yielded more than allowed");
    return 0;
}
