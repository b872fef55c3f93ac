#pragma once

// A file in memory (memfd) holding given bytes, for the code under test that
// reads a patch or an archive from an open descriptor, or writes into one:
// no disk, nothing left behind.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/files/UniqueFd.h"

namespace kmfuzz {

class TMemFile {
  public:
    // Aborts when the file cannot be made.
    explicit TMemFile(std::string_view bytes = {});

    int Fd() const { return fFd.Get(); }
    // Its size now.
    int64_t Size() const;

  private:
    km::TUniqueFd fFd;
};

}  // namespace kmfuzz
