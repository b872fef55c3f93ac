/*
 * Zips one update type's folder with libzip. The tree is listed and sorted, then the top folder
 * and each entry are added in that order, each with its Unix mode and mtime, and files are
 * encrypted with traditional PKWARE when a password is given. Links and anything but files and
 * folders stop the package. SamePackageContent reads two packages back into sorted entry summaries
 * and compares them. PasswordBytes only turns the library's exceptions into EPublishError.
 */
#include "PackageWriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "PublishError.h"
#include "common/zip/ZipSupport.h"
#include "quorbel/model/ArchivePassword.h"

namespace qbpublish {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void ZipFailed(zip_t* archive, const std::string& what) {
    // The message comes from the archive's own error state, so it must be called while the archive
    // is still open.
    throw EPublishError(what + ": " + km::ZipErrorMessage(zip_get_error(archive)));
}

// Stores one entry's permissions and time; the updater restores both.
void SetEntryAttributes(zip_t* archive, zip_int64_t index, const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        throw EPublishError("Cannot read " + path.string());
    }
    // The mode's low 16 bits (file type and permissions) go in the upper half of the external
    // attributes, as Unix zips store them: a regular file with mode 0100644 gives 0x81A40000.
    const zip_uint32_t attributes = static_cast<zip_uint32_t>(info.st_mode & 0177777) << 16;
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), info.st_mtime, 0) != 0) {
        ZipFailed(archive, "Cannot store the attributes of " + path.string());
    }
}

void AddTree(zip_t* archive, const fs::path& root, const std::string& type,
             const std::string& password) {
    std::vector<fs::path> entries;
    // The recursive iterator does not follow symlinked folders; such links show up as entries and
    // are refused below.
    for (auto it = fs::recursive_directory_iterator(root / type);
         it != fs::recursive_directory_iterator(); ++it) {
        entries.push_back(it->path());
    }
    // Path comparison goes element by element, so a folder sorts before its contents and is added
    // first.
    std::sort(entries.begin(), entries.end());  // the same input gives the same package
    const zip_int64_t top = zip_dir_add(archive, type.c_str(), ZIP_FL_ENC_UTF_8);
    if (top < 0) {
        ZipFailed(archive, "Cannot add the folder " + type);
    }
    SetEntryAttributes(archive, top, root / type);
    for (const fs::path& path : entries) {
        // Names are relative to root, so they begin with the type's folder and use "/" on every
        // platform.
        const std::string name = fs::relative(path, root).generic_string();
        const fs::file_status status = fs::symlink_status(path);
        zip_int64_t index = -1;
        if (fs::is_symlink(status)) {
            throw EPublishError("Symbolic links cannot be published: " + path.string());
        } else if (fs::is_directory(status)) {
            index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else if (fs::is_regular_file(status)) {
            zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
            if (source == nullptr) {
                ZipFailed(archive, "Cannot read " + path.string());
            }
            index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                // libzip only takes ownership of a source when the add succeeds, so a failed add
                // frees it here; the error is then raised below.
                zip_source_free(source);
            } else if (!password.empty() &&
                       zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index),
                                               ZIP_EM_TRAD_PKWARE, password.c_str()) != 0) {
                ZipFailed(archive, "Cannot encrypt " + name);
            }
        } else {
            throw EPublishError("Only files and folders can be published: " + path.string());
        }
        // This catches a failed folder add as well as a failed file add.
        if (index < 0) {
            ZipFailed(archive, "Cannot add " + name);
        }
        SetEntryAttributes(archive, index, path);
    }
}

}  // namespace

// The password as the program uses it: in the vendor's code page, so that a
// package made here and one made on the vendor's Windows machines agree.
std::string PasswordBytes(const std::string& password) {
    try {
        return qb::ArchivePasswordBytes(password);
    } catch (const std::exception& e) {
        throw EPublishError(e.what());
    }
}

void WritePackage(const fs::path& root, const std::string& type, const std::string& password,
                  const fs::path& zipFile) {
    if (fs::is_empty(root / type)) {
        throw EPublishError("The folder " + (root / type).string() + " is empty");
    }
    std::error_code ec;
    // Any old package is removed first, with errors ignored, so that ZIP_EXCL does not fail on a
    // leftover from an earlier run.
    fs::remove(zipFile, ec);
    int error = 0;
    km::TZipPtr archive(zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!archive) {
        throw EPublishError("Cannot create " + zipFile.string() + ": " +
                            km::ZipErrorMessage(error));
    }
    AddTree(archive.get(), root, type, password);
    // zip_close writes the whole archive. If it fails, the archive is still open, so its error can
    // be read and the pointer still frees it.
    if (zip_close(archive.get()) != 0) {
        ZipFailed(archive.get(), "Cannot write " + zipFile.string());
    }
    archive.release();  // zip_close freed it
}

namespace {

struct TEntrySummary {
    std::string Name;
    zip_uint64_t Size = 0;
    zip_uint32_t Crc = 0;
    zip_uint32_t Attributes = 0;
    zip_uint16_t Encryption = 0;
    bool operator==(const TEntrySummary&) const = default;
};

// Collects name, size, CRC, external attributes and encryption for every entry, then sorts by name
// so entry order does not matter. zip_discard closes without writing, and a failure on any entry
// gives nullopt.
std::optional<std::vector<TEntrySummary>> Summary(const fs::path& file) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        return std::nullopt;
    }
    std::vector<TEntrySummary> entries;
    bool ok = true;
    for (zip_int64_t i = 0; ok && i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_uint8_t system = 0;
        TEntrySummary entry;
        ok = zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
             zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system,
                                              &entry.Attributes) == 0;
        if (ok) {
            entry.Name = st.name;
            entry.Size = st.size;
            entry.Crc = st.crc;
            entry.Encryption = st.encryption_method;
            entries.push_back(std::move(entry));
        }
    }
    zip_discard(archive);
    if (!ok) {
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const TEntrySummary& x, const TEntrySummary& y) { return x.Name < y.Name; });
    return entries;
}

}  // namespace

bool SamePackageContent(const fs::path& a, const fs::path& b) {
    const std::optional<std::vector<TEntrySummary>> first = Summary(a);
    const std::optional<std::vector<TEntrySummary>> second = Summary(b);
    // A package that cannot be read never counts as the same, not even compared with itself.
    return first && second && *first == *second;
}

}  // namespace qbpublish
