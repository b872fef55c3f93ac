// Diff patches as a server or a planted delta may bring them: the input is
// the installed file and the patch (FuzzInput.h). Whatever the bytes, the
// patch is refused or yields exactly the size it promised, all of it both
// written and handed on, and never reads outside the base (the sanitizers
// see to that).

#include <cstring>

#include "common/delta/DiffPatch.h"
#include "support/FuzzCheck.h"
#include "support/FuzzInput.h"
#include "support/MemFile.h"

namespace {

// The size the patch's header promises (little-endian after the 8-byte
// magic), kept small enough to write in memory.
int64_t PromisedSize(const std::string& patch) {
    constexpr int64_t kMaxSize = int64_t{1} << 20;
    if (patch.size() < 16) {
        return 0;
    }
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) {
        size = size << 8 | static_cast<unsigned char>(patch[8 + static_cast<size_t>(i)]);
    }
    return size > static_cast<uint64_t>(kMaxSize) ? kMaxSize : static_cast<int64_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = kmfuzz::SplitParts(data, size, 2);
    const std::string& base = parts[0];
    const kmfuzz::TMemFile patch(parts[1]);
    const kmfuzz::TMemFile out;
    const int64_t promised = PromisedSize(parts[1]);
    int64_t handed = 0;
    const std::string error = km::ApplyDiffPatch(
        base, patch.Fd(), out.Fd(), promised,
        [&](const char*, size_t count) { handed += static_cast<int64_t>(count); });
    kmfuzz::FuzzCheck(handed == out.Size(), "a diff patch handed on other bytes than it wrote");
    if (error.empty()) {
        kmfuzz::FuzzCheck(handed == promised, "a diff patch applied to another size than its own");
    }
    return 0;
}
