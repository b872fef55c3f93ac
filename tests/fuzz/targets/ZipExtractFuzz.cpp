// A package as a server, a mirror, a cache or planted media may bring it:
// the input is the archive (ZIP). Its central directory is read as the
// extraction checks it, then it is unpacked with the build's kind of
// archive password into a folder of its own. Whatever the bytes, only the
// extraction's own refusal comes out, nothing outside the folder is changed
// (TGuardFileSystem aborts first), and the folder holds only plain folders
// and files: no link, no set-id bit, nothing that group or others may write.

#include <sys/stat.h>

#include "common/files/Dir.h"
#include "common/files/FileSystem.h"
#include "common/zip/KmZipper.h"
#include "common/zip/ZipDirectoryReader.h"
#include "support/FuzzCheck.h"
#include "support/GuardFileSystem.h"
#include "support/MemFile.h"
#include "support/ScratchFolder.h"
#include "support/TreeCheck.h"

namespace {

// The seeds' protected entries are encrypted with it.
constexpr const char* kPassword = "Passwort";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Folders get the mode the usual umask leaves, as in every run.
    ::umask(022);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kmfuzz::TMemFile archive(std::string_view(reinterpret_cast<const char*>(data), size));

    km::TZipDirectoryReader directory;
    if (directory.Open(archive.Fd())) {
        km::TZipCentralHeader header;
        uint64_t read = 0;
        while (directory.Next(header)) {
            ++read;
        }
        kmfuzz::FuzzCheck(read <= directory.EntryCount(), "more headers than the archive names");
    }

    const std::string out = kmfuzz::FreshFolder("unpacked");
    const km::TDir target = km::TDir::Open(out);
    kmfuzz::FuzzCheck(target.Valid(), "no scratch folder");
    kmfuzz::TGuardFileSystem guard(out);
    {
        const km::TFileSystemScope scope(guard);
        try {
            km::ExtractZipArchive(archive.Fd(), target, kPassword);
        } catch (const km::EZipError&) {
            // A refusal; what it left is looked at all the same.
        }
    }
    kmfuzz::CheckTreeIsPlain(out);
    return 0;
}
