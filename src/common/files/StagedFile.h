#pragma once

// A new file written out of sight in its destination folder and put in place
// in one step, so that an existing file of that name is replaced as a whole:
// nobody sees the new one half written, whoever still has the old one open
// or mapped (a running program) keeps it unchanged, and a failure leaves the
// old one as it was and nothing of the new one behind. The one way a whole
// file is written: WriteStagedFile for content at hand, TStagedFile for
// content written through a descriptor or by a library that writes only by
// name.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/files/UniqueFd.h"

namespace km {

// How the hidden name of a file being written begins, where the file system
// needs one.
inline constexpr const char* kStagedNamePrefix = ".~km";

class TStagedFile {
  public:
    TStagedFile() = default;
    // Removes the file unless it was put in place.
    ~TStagedFile();
    TStagedFile(const TStagedFile&) = delete;
    TStagedFile& operator=(const TStagedFile&) = delete;

    // Creates the file (mode 0600) in the folder open as folder, which must
    // stay open until Commit: without a name where the file system allows
    // it, else under a fresh hidden name. Returns 0 or an errno value.
    int Create(int folder);

    // Takes over the complete file stagedName in the folder open as folder
    // (written under that name by a library that writes only by name) as
    // the file to put in place: it goes unless Commit puts it in place.
    // Returns 0 or an errno value.
    int Adopt(int folder, const std::string& stagedName);

    // The descriptor to write the content, mode and times through.
    int Fd() const { return fFd.Get(); }

    // Gives the file the name name in the folder: replacing an existing
    // entry of that name (not a directory) in one step, or, with
    // replaceExisting false, failing with EEXIST when one exists. Closes the
    // file. Returns 0 or an errno value. After EEXIST the file stays staged
    // and Commit may be called again; after any other failure the file is
    // discarded when the object goes.
    int Commit(const char* name, bool replaceExisting);

    // Commit, durably: the content reaches the disk before the name does and
    // the folder's new entry right after it (fsync of both), so that a crash
    // leaves under name the old file or the whole new one, never a file
    // without its content. For files that must outlive the run; a tree of
    // copies syncs as a whole where it must.
    int CommitDurably(const char* name, bool replaceExisting);

  private:
    int LinkUnder(const char* name) const;
    int MoveTo(const char* name, bool replaceExisting) const;

    int fFolder = -1;
    TUniqueFd fFd;
    std::string fTempName;  // the hidden name while the file has one
};

// Writes content as name in the folder open as folder (O_RDONLY) in one
// step (TStagedFile::CommitDurably), with permission bits mode. Returns 0
// or an errno value (EEXIST, with replaceExisting false, for an existing
// entry, which is left as it was; the error of the folder's fsync once the
// file is in place).
int WriteStagedFile(int folder, const std::string& name, std::string_view content, mode_t mode,
                    bool replaceExisting = true);

}  // namespace km
