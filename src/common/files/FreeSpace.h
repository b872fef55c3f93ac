#pragma once

// Whether files fit on the disk of a folder before any of them is written:
// an update that cannot finish for want of room must not start, neither
// filling the disk nor leaving a half-written folder to roll back.

#include <cstdint>
#include <string>

namespace km {

// The room files take on one disk: each file its whole blocks and one block
// more (its entry, its folder's growth), and a margin that keeps the disk
// usable.
class TSpaceNeed {
  public:
    // The blocks of the disk of the folder dirFd (4096 where it cannot be
    // asked).
    explicit TSpaceNeed(int dirFd);

    void AddFile(uint64_t size);

    // "" when the files fit on the disk (or it cannot be asked), otherwise
    // "N KiB needed, M KiB free".
    std::string Shortfall() const;

  private:
    int fDirFd;
    uint64_t fBlock = 4096;
    uint64_t fNeeded;
};

}  // namespace km
