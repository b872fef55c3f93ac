#include "StagedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "PublishError.h"
#include "common/base/SysError.h"
#include "common/files/Dir.h"
#include "common/files/FileSystem.h"
#include "common/files/StagedFile.h"

namespace qbpublish {

namespace fs = std::filesystem;

fs::path Staged(const fs::path& file) {
    std::string name(1, '.');
    name.append(file.filename().string()).append(".new");
    return file.parent_path() / name;
}

void WriteStaged(const fs::path& file, const std::string& bytes) {
    const fs::path staged = Staged(file);
    fs::remove(staged);
    const int fd =
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd < 0 || ::close(fd) != 0 || !written) {
        fs::remove(staged);
        throw EPublishError("Cannot write " + staged.string());
    }
}

void PutInPlace(const fs::path& file) {
    std::error_code ec;
    fs::rename(Staged(file), file, ec);
    if (ec) {
        throw EPublishError("Cannot rename " + Staged(file).string() + ": " + ec.message());
    }
}

void ReplaceFile(const std::string& file, const std::string& text, int mode) {
    const fs::path path = fs::absolute(file);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const km::TDir folder = km::TDir::Open(path.parent_path().string());
    km::TStagedFile staged;
    int err = folder.Valid() ? staged.Create(folder.Fd()) : errno;
    if (err == 0) {
        err = km::WriteAll(staged.Fd(), text.data(), text.size());
    }
    if (err == 0 && km::Fs().Fchmod(staged.Fd(), static_cast<mode_t>(mode)) != 0) {
        err = errno;
    }
    if (err == 0) {
        err = staged.Commit(path.filename().c_str(), true);
    }
    if (err != 0) {
        throw EPublishError("Cannot write " + file + ": " + km::SysErrorMessage(err));
    }
}

}  // namespace qbpublish
