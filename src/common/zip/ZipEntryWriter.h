#pragma once

// Writing the entries of an archive below the extraction target: folders
// and files made relative to the target's held folder (ExtractTarget.h), a
// file's content inflated in memory (ZipEntryInflater.h) or streamed through
// libzip, then given its entry's mode and time. Whatever fails, no partly
// written file stays. One thread per object; several objects, each with an
// archive of its own, may write the entries of one archive file at once.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/zip/ExtractTarget.h"
#include "common/zip/ZipEntryInflater.h"

namespace km {

// The error for the file-system failure err at path (a path below the
// target, prefixed).
[[noreturn]] void ThrowZipFileError(int err, const std::string& path);

class TZipEntryWriter {
  public:
    // Writes entries of archive (read by this object alone while it
    // writes) below the held folder targetFd, which texts name
    // targetPrefix; entries up to inflateLimit bytes are inflated in memory.
    // Throws EZipError when the folder cannot be held.
    TZipEntryWriter(zip_t* archive, int targetFd, std::string targetPrefix,
                    std::size_t inflateLimit);

    // Makes the folder path (below the target) with its missing parents;
    // made (when given) receives each folder made. Throws EZipError.
    void Folder(const std::string& path, std::vector<std::string>* made = nullptr);
    // The same for the folder of the file path (the error names the file).
    void FolderOf(const std::string& path, std::vector<std::string>* made = nullptr);

    // Creates the file path (below the target; its folder is made where
    // missing) anew from the file entry index (encrypted: its central header
    // says so), with the entry's mode and time. Throws EZipError; password
    // and method problems and damaged deflate data show before the file is
    // made, and a failure later deletes what was written. abandon (may be
    // empty), asked before the file is made and between blocks, may end the
    // write: then nothing of the file stays and the result is false.
    bool Write(zip_uint64_t index, bool encrypted, const std::string& path,
               const std::function<bool()>& abandon);

    // Deletes the file path (below the target) where it stands: an entry
    // written before an extraction failed, which the extraction one after
    // another would never have reached. False when it stays.
    bool Remove(const std::string& path);
    // Deletes the empty folder path (below the target).
    bool RemoveFolder(const std::string& path);

  private:
    template <typename Fail>
    bool Copy(zip_file_t* data, int out, uint64_t declared, const Fail& fail,
              const std::string& path, const std::function<bool()>& abandon);

    zip_t* fArchive;
    std::string fTargetPrefix;
    TExtractTarget fTarget;
    TZipEntryInflater fInflater;
    std::vector<char> fBuffer;
};

}  // namespace km
