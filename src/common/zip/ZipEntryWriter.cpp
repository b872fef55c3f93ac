#include "common/zip/ZipEntryWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <span>
#include <utility>

#include "common/base/SysError.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"
#include "common/zip/ZipError.h"
#include "common/zip/ZipSupport.h"

namespace km {
namespace {

// Large enough that a file of ordinary size is written with one call; small
// enough to keep the process's memory flat whatever the archive holds.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
constexpr zip_uint32_t kDosReadOnly = 0x01;

// The permission bits a file gets, and whether they are to be set exactly
// (Unix permissions) or only as a request subject to the umask.
struct TFileMode {
    mode_t Mode = 0666;
    bool Exact = false;
};

TFileMode EntryMode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
        return {};
    }
    const auto unixMode = static_cast<mode_t>(attributes >> 16);
    if (opsys == ZIP_OPSYS_UNIX && unixMode != 0) {
        // A link is written as a file holding its text, with the default mode.
        // Group and other never get write access, as under the usual umask:
        // an entry zipped under umask 000 or taken from a FAT file system
        // would otherwise make installed programs writable by every user.
        return S_ISLNK(unixMode) ? TFileMode{} : TFileMode{unixMode & 0755, true};
    }
    return (attributes & kDosReadOnly) != 0 ? TFileMode{0444, false} : TFileMode{};
}

struct TPathSplit {
    std::string Folder;
    std::string Leaf;
};

TPathSplit SplitEntryPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void ThrowZipFileError(int err, const std::string& path) {
    throw EZipError(SysErrorMessage(err) + ": " + path);
}

TZipEntryWriter::TZipEntryWriter(zip_t* archive, int targetFd, std::string targetPrefix,
                                 std::size_t inflateLimit)
    : fArchive(archive), fTargetPrefix(std::move(targetPrefix)), fInflater(inflateLimit) {
    if (const int err = fTarget.Open(targetFd); err != 0) {
        ThrowZipFileError(err, fTargetPrefix);
    }
}

void TZipEntryWriter::Folder(const std::string& path, std::vector<std::string>* made) {
    if (fTarget.Folder(path, made) < 0) {
        ThrowZipFileError(errno, fTargetPrefix + path);
    }
}

void TZipEntryWriter::FolderOf(const std::string& path, std::vector<std::string>* made) {
    if (fTarget.Folder(SplitEntryPath(path).Folder, made) < 0) {
        ThrowZipFileError(errno, fTargetPrefix + path);
    }
}

bool TZipEntryWriter::Write(zip_uint64_t index, bool encrypted, const std::string& path,
                            const std::function<bool()>& abandon) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat_index(fArchive, index, 0, &stat);
    // The content is read, or the entry opened, before anything is made:
    // password and method problems and damaged deflate data leave nothing.
    std::span<const char> whole;
    TZipFilePtr data;
    if (fInflater.Fits(stat, encrypted)) {
        whole = fInflater.Inflate(fArchive, index, stat);
    } else {
        data.reset(zip_fopen_index(fArchive, index, 0));
        if (!data) {
            throw EZipError(ZipErrorMessage(zip_get_error(fArchive)));
        }
    }
    if (abandon && abandon()) {
        return false;
    }
    const TFileMode mode = EntryMode(fArchive, index);
    const TPathSplit split = SplitEntryPath(path);
    const int folder = fTarget.Folder(split.Folder);
    if (folder < 0) {
        ThrowZipFileError(errno, fTargetPrefix + path);
    }
    TUniqueFd out(TExtractTarget::CreateFile(folder, split.Leaf, mode.Mode));
    if (!out.Valid()) {
        ThrowZipFileError(errno, fTargetPrefix + path);
    }
    // From here on a failure leaves no partly written file behind.
    auto discard = [&] {
        out.Reset();
        Fs().UnlinkAt(folder, split.Leaf.c_str(), 0);
    };
    auto fail = [&](const std::string& message) {
        discard();
        throw EZipError(message);
    };
    if (data) {
        const uint64_t declared =
            (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : std::numeric_limits<uint64_t>::max();
        if (!Copy(data.get(), out.Get(), declared, fail, path, abandon)) {
            discard();
            return false;
        }
        if (const int err = zip_fclose(data.release()); err != 0) {
            fail(ZipErrorMessage(err));
        }
    } else if (const int err = WriteAll(out.Get(), whole.data(), whole.size()); err != 0) {
        fail(SysErrorMessage(err) + ": " + fTargetPrefix + path);
    }
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if ((stat.valid & ZIP_STAT_MTIME) != 0) {
        times[1].tv_sec = stat.mtime;
        times[1].tv_nsec = 0;
    }
    if ((mode.Exact && Fs().Fchmod(out.Get(), mode.Mode) != 0) ||
        Fs().Futimens(out.Get(), times) != 0) {
        fail(SysErrorMessage(errno) + ": " + fTargetPrefix + path);
    }
    if (const int err = out.Reset(); err != 0) {
        fail(SysErrorMessage(err) + ": " + fTargetPrefix + path);
    }
    return true;
}

template <typename Fail>
bool TZipEntryWriter::Copy(zip_file_t* data, int out, uint64_t declared, const Fail& fail,
                           const std::string& path, const std::function<bool()>& abandon) {
    if (fBuffer.empty()) {
        fBuffer.resize(kWriteBuffer);
    }
    // The free-space check counted the declared sizes; an entry that
    // yields more is damaged and would fill the disk past that check.
    uint64_t written = 0;
    for (;;) {
        if (abandon && abandon()) {
            return false;
        }
        const zip_int64_t n = zip_fread(data, fBuffer.data(), fBuffer.size());
        if (n < 0) {
            fail(ZipErrorMessage(zip_file_get_error(data)));
        }
        if (n == 0) {
            return true;
        }
        written += static_cast<uint64_t>(n);
        if (written > declared) {
            fail("Failed CRC Check");
        }
        if (const int err = WriteAll(out, fBuffer.data(), static_cast<std::size_t>(n)); err != 0) {
            fail(SysErrorMessage(err) + ": " + fTargetPrefix + path);
        }
    }
}

bool TZipEntryWriter::Remove(const std::string& path) {
    const TPathSplit split = SplitEntryPath(path);
    const int folder = fTarget.Folder(split.Folder);
    return folder >= 0 && Fs().UnlinkAt(folder, split.Leaf.c_str(), 0) == 0;
}

bool TZipEntryWriter::RemoveFolder(const std::string& path) {
    const TPathSplit split = SplitEntryPath(path);
    const int folder = fTarget.Folder(split.Folder);
    return folder >= 0 && Fs().UnlinkAt(folder, split.Leaf.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace km
