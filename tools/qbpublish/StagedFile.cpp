/*
 * Writes files of the project folder under a hidden staged name and then moves them into place
 * through km's staged file helpers. WriteStaged writes ".<name>.new" beside the file and
 * PutInPlace later adopts that staged file and commits it durably under the real name, so for each
 * path WriteStaged must run before PutInPlace. ReplaceFile does both in one call for a single
 * file. Each opens the file's folder through FolderOf and turns an error number into
 * EPublishError.
 */
#include "StagedFile.h"

#include "PublishError.h"
#include "common/base/SysError.h"
#include "common/files/Dir.h"
#include "common/files/StagedFile.h"

namespace qbpublish {

namespace fs = std::filesystem;

fs::path Staged(const fs::path& file) {
    // For example "out/configinfo.xml" gives "out/.configinfo.xml.new".
    std::string name(1, '.');
    name.append(file.filename().string()).append(".new");
    return file.parent_path() / name;
}

namespace {

// The folder file lies in, held.
km::TDir FolderOf(const fs::path& file) {
    // A bare name has no parent path, so "." stands in for the current folder.
    return km::TDir::Open(file.has_parent_path() ? file.parent_path().string() : ".");
}

}  // namespace

void WriteStaged(const fs::path& file, const std::string& bytes) {
    const km::TDir folder = FolderOf(file);
    const int err = folder.Valid()
                        ? km::WriteStagedFile(folder.Fd(), Staged(file).filename(), bytes, 0644)
                        : errno;
    if (err != 0) {
        throw EPublishError("Cannot write " + Staged(file).string() + ": " +
                            km::SysErrorMessage(err));
    }
}

void PutInPlace(const fs::path& file) {
    const km::TDir folder = FolderOf(file);
    km::TStagedFile staged;
    // Adopt fails when no staged file exists, that is when WriteStaged was not run for this file
    // first.
    int err = folder.Valid() ? staged.Adopt(folder.Fd(), Staged(file).filename()) : errno;
    if (err == 0) {
        err = staged.CommitDurably(file.filename().c_str(), true);
    }
    if (err != 0) {
        throw EPublishError("Cannot rename " + Staged(file).string() + ": " +
                            km::SysErrorMessage(err));
    }
}

void ReplaceFile(const std::string& file, const std::string& text, int mode) {
    // Made absolute so the parent path is never empty; an error making folders is ignored here and
    // shows instead when the folder cannot be opened.
    const fs::path path = fs::absolute(file);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const km::TDir folder = FolderOf(path);
    const int err = folder.Valid() ? km::WriteStagedFile(folder.Fd(), path.filename(), text,
                                                         static_cast<mode_t>(mode))
                                   : errno;
    if (err != 0) {
        throw EPublishError("Cannot write " + file + ": " + km::SysErrorMessage(err));
    }
}

}  // namespace qbpublish
