#include "StagedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "PublishError.h"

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

}  // namespace qbpublish
