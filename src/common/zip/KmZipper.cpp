#include "common/zip/KmZipper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/base/SysError.h"
#include "common/base/Translate.h"
#include "common/files/Dir.h"
#include "common/files/DirTree.h"
#include "common/files/FileOps.h"
#include "common/files/FreeSpace.h"
#include "common/files/UniqueFd.h"
#include "common/files/WorkerThreads.h"
#include "common/zip/ExtractTarget.h"
#include "common/zip/ZipDirectoryReader.h"
#include "common/zip/ZipEntryWriter.h"
#include "common/zip/ZipExtractionPlan.h"
#include "common/zip/ZipFdSource.h"
#include "common/zip/ZipParallelExtraction.h"
#include "common/zip/ZipSupport.h"

namespace km {
namespace {

// Room for the content of entries inflated in memory, shared by the threads
// of one extraction, and the largest entry one thread inflates so.
constexpr std::size_t kInflateMemory = std::size_t{16} << 20;
constexpr unsigned kMaxThreads = 4;
// Below this much content one thread unpacks faster than several start.
constexpr uint64_t kParallelFrom = uint64_t{4} << 20;

std::size_t InflateLimit(unsigned threads) {
    return std::min(kInflateInMemoryMax, kInflateMemory / (2 * std::max(threads, 1u)));
}

// Refuses an archive whose declared content does not fit on the target's
// file system before anything is written, so that a package too large for
// the disk neither fills it nor, kept for the next run, fills it again.
void CheckFreeSpace(zip_t* archive, const TDir& target) {
    TSpaceNeed need(target.Fd());
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
            (stat.valid & ZIP_STAT_SIZE) != 0) {
            need.AddFile(stat.size);
        }
    }
    if (const std::string shortfall = need.Shortfall(); !shortfall.empty()) {
        throw EZipError("Cannot extract file - not enough free space (" + shortfall +
                        "): " + target.Path());
    }
}

// The archive open as archiveFd, read by libzip from that very file (not
// whatever its name leads to by now), with password for its encrypted
// entries.
TZipPtr OpenArchive(int archiveFd, const std::string& password) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = CreateZipFdSource(archiveFd, &error);
    zip_t* opened = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (opened == nullptr) {
        if (source != nullptr) {
            zip_source_free(source);
        }
        std::string message = ZipErrorMessage(&error);
        zip_error_fini(&error);
        throw EZipError(message);
    }
    zip_error_fini(&error);
    TZipPtr archive(opened);
    if (!password.empty()) {
        zip_set_default_password(archive.get(), password.c_str());
    }
    return archive;
}

// The entries one after another, each finished before the next begins.
void ExtractInOrder(TZipEntryWriter& writer, const TZipExtractionPlan& plan) {
    for (const TZipPlannedEntry& entry : plan.Entries) {
        if (entry.Folder) {
            writer.Folder(entry.Path);
        } else {
            writer.Write(entry.Index, entry.Encrypted, entry.Path, {});
        }
    }
    if (!plan.Refusal.empty()) {
        throw EZipError(plan.Refusal);
    }
}

}  // namespace

TExtractStats ExtractZipArchive(int archiveFd, const TDir& target, const std::string& password,
                                const TExtractOptions& options) {
    struct stat st {};
    if (::fstat(archiveFd, &st) != 0) {
        throw EZipError(SysErrorMessage(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw EZipError(SysErrorMessage(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    if (!target.Valid()) {
        throw EZipError("Directory does not exist");
    }
    TExtractTarget held;
    if (const int err = held.Open(target.Fd()); err != 0) {
        ThrowZipFileError(err, target.Path());
    }
    if (st.st_size == 0) {
        return {};  // an archive without entries
    }
    // libzip reads the file the caller opened, so that the directory
    // checked below and the entries extracted come from one file.
    const std::function<TZipPtr()> openArchive = [archiveFd, &password] {
        return OpenArchive(archiveFd, password);
    };
    const TZipPtr archive = openArchive();
    // The version needed to extract is not available through libzip.
    TZipDirectoryReader directory;
    if (!directory.Open(archiveFd)) {
        throw EZipError("Unhandled Archive Type");
    }
    CheckFreeSpace(archive.get(), target);
    const TZipExtractionPlan plan = PlanExtraction(archive.get(), directory);
    // Several threads only where their order cannot matter: into an empty
    // folder (no entry replaces a file that was there), no two entries on
    // one name.
    unsigned threads = options.Threads != 0          ? options.Threads
                       : plan.Bytes >= kParallelFrom ? WorkerCount(kMaxThreads)
                                                     : 1;
    std::vector<std::string> present;
    if (threads > 1 && (plan.Files < 2 || !ListNames(target.Fd(), present) || !present.empty() ||
                        !plan.NamesAreDistinct())) {
        threads = 1;
    }
    TZipEntryWriter writer(archive.get(), target.Fd(), target.Path(), InflateLimit(threads));
    if (threads == 1) {
        ExtractInOrder(writer, plan);
        return {};
    }
    return {ExtractInParallel(plan, target, writer, threads, InflateLimit(threads), openArchive)};
}

void ExtractZipArchive(int archiveFd, const TDir& target, const std::string& password) {
    ExtractZipArchive(archiveFd, target, password, TExtractOptions{});
}

void ExtractZipArchive(const std::string& archiveFile, const std::string& targetDir,
                       const std::string& password) {
    if (targetDir.empty()) {
        throw EZipError("Unable to create directory");
    }
    ForceDirectories(targetDir);
    const TUniqueFd file(::open(archiveFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) {
        ThrowZipFileError(errno, archiveFile);
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        ThrowZipFileError(errno, archiveFile);
    }
    if (S_ISDIR(st.st_mode)) {
        ThrowZipFileError(EISDIR, archiveFile);
    }
    const TDir target = TDir::Open(targetDir);
    if (!target.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            throw EZipError("Directory does not exist");
        }
        ThrowZipFileError(errno, targetDir);
    }
    ExtractZipArchive(file.Get(), target, password);
}

}  // namespace km
