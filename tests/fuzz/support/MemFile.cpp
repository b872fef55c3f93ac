#include "support/MemFile.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/FuzzCheck.h"

namespace kmfuzz {

TMemFile::TMemFile(std::string_view bytes) : fFd(::memfd_create("qbfuzz", MFD_CLOEXEC)) {
    FuzzCheck(fFd.Valid(), "no memfd");
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fFd.Get(), bytes.data() + written, bytes.size() - written);
        FuzzCheck(n > 0, "cannot fill a memfd");
        written += static_cast<size_t>(n);
    }
    FuzzCheck(::lseek(fFd.Get(), 0, SEEK_SET) == 0, "cannot rewind a memfd");
}

int64_t TMemFile::Size() const {
    struct stat st {};
    FuzzCheck(::fstat(fFd.Get(), &st) == 0, "cannot stat a memfd");
    return st.st_size;
}

}  // namespace kmfuzz
