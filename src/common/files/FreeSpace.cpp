/*
 * Totals the space a set of files will take in whole blocks of the folder's disk, and compares
 * that total with the space fstatvfs reports as free to the running account.
 */
#include "common/files/FreeSpace.h"

#include <sys/statvfs.h>

namespace km {
namespace {

// 64 KiB.
constexpr uint64_t kMargin = uint64_t{64} << 10;

}  // namespace

TSpaceNeed::TSpaceNeed(int dirFd) : fDirFd(dirFd), fNeeded(kMargin) {
    struct statvfs space {};
    if (::fstatvfs(dirFd, &space) == 0 && space.f_frsize != 0) {
        fBlock = space.f_frsize;
    }
}

void TSpaceNeed::AddFile(uint64_t size) {
    // Rounds up to whole blocks, then adds one block. With 4096-byte blocks, a 5000-byte file adds
    // 8192 + 4096 = 12288, and an empty file adds 4096.
    fNeeded += (size + fBlock - 1) / fBlock * fBlock + fBlock;
}

std::string TSpaceNeed::Shortfall() const {
    struct statvfs space {};
    if (::fstatvfs(fDirFd, &space) != 0) {
        return {};
    }
    // f_bavail counts blocks free to unprivileged users, so root's reserve never counts as room.
    const uint64_t available = static_cast<uint64_t>(space.f_bavail) * fBlock;
    if (fNeeded <= available) {
        return {};
    }
    return std::to_string(fNeeded / 1024) + " KiB needed, " + std::to_string(available / 1024) +
           " KiB free";
}

}  // namespace km
