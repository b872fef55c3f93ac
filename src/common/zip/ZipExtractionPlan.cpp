#include "common/zip/ZipExtractionPlan.h"

#include <unordered_set>

#include "common/zip/ExtractTarget.h"
#include "common/zip/ZipDirectoryReader.h"
#include "common/zip/ZipError.h"
#include "common/zip/ZipSupport.h"

namespace km {
namespace {

constexpr uint16_t kFirstUnsupportedVersion = 64;  // 6.4
constexpr uint16_t kEncryptedFlag = 0x0001;

// The methods an archive may use: stored, the old PKWARE methods, deflate,
// Deflate64, bzip2, LZMA, WavPack and PPMd. libzip itself refuses those it
// cannot decode.
bool IsAcceptedMethod(uint16_t method) {
    return method <= 6 || method == 8 || method == 9 || method == 12 || method == 14 ||
           method == 97 || method == 98;
}

bool IsFolderName(const char* name) {
    const std::string_view view(name);
    return !view.empty() && (view.back() == '/' || view.back() == '\\');
}

// The refusal of entry index, or "" when it may be extracted (as path).
std::string Refusal(zip_t* archive, zip_uint64_t index, const TZipCentralHeader& header,
                    const char* name, const std::optional<std::string>& path, bool isFolder) {
    if (!path || (path->empty() && !isFolder)) {
        return std::string("Cannot extract file - unsafe path: ") + name;
    }
    if ((header.VersionNeeded & 0xFF) >= kFirstUnsupportedVersion) {
        return "Cannot extract file - newer version required";
    }
    if (isFolder) {
        return {};
    }
    if (!IsAcceptedMethod(header.Method)) {
        return "Cannot extract file - unsupported compression method";
    }
    // Only the traditional encryption is ever read. libzip refuses the
    // others when the entry is opened, but keeps a reference on the
    // archive's source when it does, which then is never freed: refused
    // here, that path is never taken.
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat_index(archive, index, 0, &stat);
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE &&
        stat.encryption_method != ZIP_EM_TRAD_PKWARE) {
        return ZipErrorMessage(ZIP_ER_ENCRNOTSUPP);
    }
    return {};
}

// A path as a file system that ignores case may see it: ASCII letters in
// lower case, and every run of other bytes (letters of other scripts, whose
// case such a file system may ignore too) as one byte.
std::string FoldedPath(const std::string& path) {
    std::string folded;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            if (folded.empty() || folded.back() != '\x80') {
                folded += '\x80';
            }
        } else {
            folded += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
        }
    }
    return folded;
}

}  // namespace

bool TZipExtractionPlan::NamesAreDistinct() const {
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    for (const TZipPlannedEntry& entry : Entries) {
        std::string path = FoldedPath(entry.Path);
        if (!entry.Folder && !files.insert(path).second) {
            return false;
        }
        if (!entry.Folder) {
            const std::size_t slash = path.rfind('/');
            path.resize(slash == std::string::npos ? 0 : slash);
        }
        // The folder and every folder above it.
        while (!path.empty() && folders.insert(path).second) {
            const std::size_t slash = path.rfind('/');
            path.resize(slash == std::string::npos ? 0 : slash);
        }
    }
    for (const std::string& file : files) {
        if (folders.contains(file)) {
            return false;
        }
    }
    return true;
}

TZipExtractionPlan PlanExtraction(zip_t* archive, TZipDirectoryReader& directory) {
    TZipExtractionPlan plan;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (directory.EntryCount() != static_cast<uint64_t>(count)) {
        throw EZipError("Unhandled Archive Type");
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        TZipCentralHeader header;
        if (!directory.Next(header)) {
            throw EZipError("Unhandled Archive Type");
        }
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, index, 0);
        if (name == nullptr) {
            plan.Refusal = ZipErrorMessage(zip_get_error(archive));
            return plan;
        }
        const bool isFolder = IsFolderName(name);
        std::optional<std::string> path = SafeEntryPath(name);
        plan.Refusal = Refusal(archive, index, header, name, path, isFolder);
        if (!plan.Refusal.empty()) {
            return plan;
        }
        if (!isFolder) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(archive, index, 0, &stat) == 0 &&
                (stat.valid & ZIP_STAT_SIZE) != 0) {
                plan.Bytes += stat.size;
            }
            ++plan.Files;
        }
        plan.Entries.push_back(
            {index, std::move(*path), isFolder, (header.Flags & kEncryptedFlag) != 0});
    }
    return plan;
}

}  // namespace km
