#include "DeltaWriter.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <optional>
#include <set>

#include "PublishError.h"
#include "common/crypto/Crypto.h"
#include "common/delta/DiffPatch.h"
#include "common/delta/ZstdPatch.h"
#include "common/files/FileOps.h"
#include "common/files/SafeName.h"
#include "common/files/UniqueFd.h"
#include "common/zip/ZipSupport.h"
#include "quorbel/delta/DeltaManifest.h"

namespace qbpublish {
namespace fs = std::filesystem;
namespace {

std::string ReadFile(const fs::path& file) {
    const std::optional<std::string> content = km::ReadWholeFile(file.string());
    if (!content) {
        throw EPublishError("Cannot read " + file.string());
    }
    return *content;
}

// The permission bits unpacking gives an entry of the full package.
unsigned EntryMode(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
        return (attributes >> 16) & 0755;
    }
    return 0644;
}

// The delta package being written: the manifest and the entries it names.
class TDeltaZip {
  public:
    TDeltaZip(const fs::path& file, const std::string& password)
        : fFile(file), fPassword(password) {
        std::error_code ec;
        fs::remove(file, ec);
        int error = 0;
        fArchive.reset(zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
        if (!fArchive) {
            throw EPublishError("Cannot create " + file.string() + ": " +
                                km::ZipErrorMessage(error));
        }
    }
    ~TDeltaZip() {
        if (fArchive) {
            std::error_code ec;
            fs::remove(fFile, ec);
        }
    }

    // A new entry name with prefix ("p/1", "a/2", ...).
    std::string NextName(const std::string& prefix) { return prefix + std::to_string(++fCount); }

    // Adds bytes (kept until Close) as the entry name.
    void AddBytes(const std::string& name, std::string bytes, bool compress) {
        fKept.push_back(std::move(bytes));
        Add(name, zip_source_buffer(fArchive.get(), fKept.back().data(), fKept.back().size(), 0),
            compress);
    }

    // Adds the file (read when the package is written) as the entry name.
    void AddFile(const std::string& name, const fs::path& file) {
        Add(name, zip_source_file(fArchive.get(), file.c_str(), 0, -1), true);
    }

    void Close() {
        if (zip_close(fArchive.get()) != 0) {
            Failed("Cannot write " + fFile.string());
        }
        fArchive.release();  // zip_close freed it
    }

  private:
    void Add(const std::string& name, zip_source_t* source, bool compress) {
        const zip_int64_t index =
            source == nullptr ? -1 : zip_file_add(fArchive.get(), name.c_str(), source, 0);
        if (index < 0) {
            zip_source_free(source);
            Failed("Cannot add " + name);
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if ((!compress && zip_set_file_compression(fArchive.get(), at, ZIP_CM_STORE, 0) != 0) ||
            (!fPassword.empty() && zip_file_set_encryption(fArchive.get(), at, ZIP_EM_TRAD_PKWARE,
                                                           fPassword.c_str()) != 0)) {
            Failed("Cannot store " + name);
        }
    }

    [[noreturn]] void Failed(const std::string& what) {
        throw EPublishError(what + ": " + km::ZipErrorMessage(zip_get_error(fArchive.get())));
    }

    fs::path fFile;
    std::string fPassword;
    km::TZipPtr fArchive;
    std::deque<std::string> fKept;
    int fCount = 0;
};

}  // namespace

namespace {

// Whether patch, applied as the product will, makes exactly the item's
// file ("" or why not): a patch the publisher cannot apply never reaches a
// practice.
std::string Rebuilds(const std::string& base, const std::string& patch,
                     const qb::TDeltaItem& item) {
    const km::TUniqueFd in(::memfd_create("patch", MFD_CLOEXEC));
    const km::TUniqueFd out(::memfd_create("rebuilt", MFD_CLOEXEC));
    if (!in.Valid() || !out.Valid() ||
        ::write(in.Get(), patch.data(), patch.size()) != static_cast<ssize_t>(patch.size())) {
        return "no memory file to apply it in";
    }
    km::TSha256 sha;
    const std::string error =
        km::ApplyDiffPatch(base, in.Get(), out.Get(), item.Size,
                           [&](const char* data, size_t size) { sha.Update(data, size); });
    if (error.empty() && sha.FinalHex() != item.Sha256) {
        return "another file";
    }
    return error;
}

// One of the two deltas being written: its package and its manifest.
struct TDeltaBeingWritten {
    TDeltaBeingWritten(const fs::path& file, const std::string& password, const std::string& type,
                       const std::string& baseDate)
        : File(file), Zip(file, password) {
        Manifest.Type = type;
        Manifest.Base = baseDate;
    }
    fs::path File;
    TDeltaZip Zip;
    qb::TDeltaManifest Manifest;

    void Patch(qb::TDeltaItem item, qb::TDeltaItem::TKind kind, const std::string& baseSha,
               std::string patch) {
        item.Kind = kind;
        item.BaseSha256 = baseSha;
        item.Entry = Zip.NextName("p/");
        Zip.AddBytes(item.Entry, std::move(patch), false);
        Manifest.Items.push_back(item);
    }
    void Add(qb::TDeltaItem item, const fs::path& file) {
        item.Kind = qb::TDeltaItem::TKind::Add;
        item.Entry = Zip.NextName("a/");
        Zip.AddFile(item.Entry, file);
        Manifest.Items.push_back(item);
    }
    // Writes it; false, with it removed and why set, when it would be larger
    // than half the full package.
    bool Close(uintmax_t fullSize, std::string& why) {
        Zip.AddBytes(qb::kDeltaManifestName, qb::WriteDeltaManifest(Manifest), true);
        Zip.Close();
        const uintmax_t size = fs::file_size(File);
        if (size > fullSize / 2) {
            fs::remove(File);
            why = "the delta (" + std::to_string(size) + " bytes) is larger than half the package";
            return false;
        }
        return true;
    }
};

}  // namespace

namespace {

// What one entry of the full package becomes in the deltas.
struct TFilePlan {
    qb::TDeltaItem Item;
    bool Changed = false;
    std::string BaseSha;
    // The patches that rebuild it, where made and smaller than the file.
    std::string Diff;
    std::string Zstd;
    // Zstd was made fast, for the delta of zstd patches only: the diff
    // patch wins by far.
    bool QuickZstd = false;
    // Its compressed size in the full package: what adding it costs.
    uint64_t Packed = 0;
};

// The zstd levels of a patch made only for programs that do not read diff
// patches: fast, some 20 % (stripped) to 100 % (with debugging information)
// larger than at level 19 for programs, at a hundredth of the time; and a
// middle one, some 35 % larger at a third of the time.
constexpr int kQuickZstdLevel = 3;
constexpr int kMiddleZstdLevel = 13;

// The patches of a changed file. The fast zstd patch is made beside the
// diff patch; the diff patch wins by far when it is at most half of it,
// and the slow zstd patch is then left for later (see WriteDelta).
void MakePatches(TFilePlan& plan, const std::string& base, const std::string& content,
                 bool withDiff, std::vector<std::string>& warnings) {
    const auto size = static_cast<int64_t>(content.size());
    const bool zstdFits =
        static_cast<int64_t>(base.size()) <= km::kMaxZstdPatchFile && size <= km::kMaxZstdPatchFile;
    const bool diffFits = withDiff && static_cast<int64_t>(base.size()) <= km::kMaxDiffPatchFile &&
                          size <= km::kMaxDiffPatchFile;
    std::future<std::string> quick;
    if (zstdFits && diffFits) {
        quick = std::async(std::launch::async,
                           [&] { return km::MakeZstdPatch(base, content, kQuickZstdLevel); });
    }
    if (diffFits) {
        plan.Diff = km::MakeDiffPatch(base, content);
        if (const std::string why = Rebuilds(base, plan.Diff, plan.Item); !why.empty()) {
            warnings.push_back("the diff patch of " + plan.Item.Path + " does not rebuild it (" +
                               why + "); not used");
            plan.Diff.clear();
        } else if (plan.Diff.size() >= content.size()) {
            plan.Diff.clear();
        }
    }
    if (!zstdFits) {
        return;
    }
    if (quick.valid()) {
        plan.Zstd = quick.get();
        plan.QuickZstd = !plan.Diff.empty() && plan.Diff.size() * 2 <= plan.Zstd.size();
    }
    if (!plan.QuickZstd) {
        plan.Zstd = km::MakeZstdPatch(base, content);
    }
    if (plan.Zstd.size() >= content.size()) {
        plan.Zstd.clear();
        plan.QuickZstd = false;
    }
}

// About the size of the delta of zstd patches as planned.
uint64_t PlainSize(const std::vector<TFilePlan>& plans) {
    constexpr uint64_t kPerEntry = 200;  // manifest line, local and central headers
    uint64_t size = 0;
    for (const TFilePlan& plan : plans) {
        size += kPerEntry;
        if (plan.Changed) {
            size += plan.Zstd.empty() ? plan.Packed : plan.Zstd.size();
        }
    }
    return size;
}

// The zstd patches of the files that have a fast one made again at level
// (the default level, 19, if none), two at a time.
void RemakeZstdPatches(std::vector<TFilePlan>& plans, std::optional<int> level,
                       const fs::path& sourceRoot, const fs::path& baseRoot) {
    std::vector<TFilePlan*> quick;
    for (TFilePlan& plan : plans) {
        if (plan.QuickZstd) {
            quick.push_back(&plan);
        }
    }
    const auto remake = [&](TFilePlan* plan) {
        const std::string base = ReadFile(baseRoot / plan->Item.Path);
        const std::string content = ReadFile(sourceRoot / plan->Item.Path);
        std::string patch =
            level ? km::MakeZstdPatch(base, content, *level) : km::MakeZstdPatch(base, content);
        if (patch.size() < plan->Zstd.size()) {
            plan->Zstd = std::move(patch);
        }
        plan->QuickZstd = level.has_value();
    };
    for (size_t i = 0; i < quick.size(); i += 2) {
        std::future<void> second;
        if (i + 1 < quick.size()) {
            second = std::async(std::launch::async, remake, quick[i + 1]);
        }
        remake(quick[i]);
        if (second.valid()) {
            second.get();
        }
    }
}

// The plan of the file name, the entry at index of the full package: its
// content is the one in sourceRoot, the earlier release's in baseRoot.
TFilePlan PlanFile(zip_t* full, zip_uint64_t index, const zip_stat_t& stat, const std::string& name,
                   const fs::path& sourceRoot, const fs::path& baseRoot, bool withDiff,
                   std::vector<std::string>& warnings) {
    TFilePlan plan;
    qb::TDeltaItem& item = plan.Item;
    item.Path = name;
    item.Mode = EntryMode(full, index);
    item.MTime = (stat.valid & ZIP_STAT_MTIME) != 0 ? stat.mtime : 0;
    const std::string content = ReadFile(sourceRoot / name);
    item.Size = static_cast<int64_t>(content.size());
    item.Sha256 = km::Sha256Hex(content);
    plan.Changed = true;
    plan.Packed = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : content.size();
    const fs::path basePath = baseRoot / name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(basePath, ec))) {
        return plan;
    }
    const std::string base = ReadFile(basePath);
    plan.BaseSha = km::Sha256Hex(base);
    if (plan.BaseSha == item.Sha256) {
        item.Kind = qb::TDeltaItem::TKind::Same;
        plan.Changed = false;
        return plan;
    }
    MakePatches(plan, base, content, withDiff, warnings);
    return plan;
}

// What every entry of the full package becomes, and the names of its files.
struct TPackagePlan {
    std::vector<TFilePlan> Files;
    std::set<std::string> Present;
};

// The plan of every entry of the full package; nothing, with written.Why
// set, where a name cannot be listed in a manifest.
std::optional<TPackagePlan> PlanPackage(zip_t* full, const fs::path& fullZip,
                                        const fs::path& sourceRoot, const fs::path& baseRoot,
                                        bool withDiff, TDeltasWritten& written) {
    TPackagePlan plan;
    const zip_int64_t count = zip_get_num_entries(full, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(full, index, 0, &stat) != 0 || stat.name == nullptr) {
            throw EPublishError("Cannot read " + fullZip.string());
        }
        std::string name = stat.name;
        if (km::HasControlByte(name)) {
            written.Why = "a name the manifest cannot list: " + name;
            return std::nullopt;
        }
        if (name.ends_with("/")) {
            name.pop_back();
            plan.Files.emplace_back().Item.Path = name;
            continue;
        }
        plan.Present.insert(name);
        plan.Files.push_back(
            PlanFile(full, index, stat, name, sourceRoot, baseRoot, withDiff, written.Warnings));
    }
    return plan;
}

// Programs that read no diff patch are served by the delta of zstd patches
// with the fast patches, unless that would be larger than half the package
// and so not written: then it gets slower ones, first at a middle level,
// then at the default one, until it is small enough.
void ShrinkPlainDelta(std::vector<TFilePlan>& files, uintmax_t fullSize, const fs::path& sourceRoot,
                      const fs::path& baseRoot) {
    for (const std::optional<int> level :
         {std::optional<int>(kMiddleZstdLevel), std::optional<int>()}) {
        if (PlainSize(files) <= fullSize / 2) {
            break;
        }
        RemakeZstdPatches(files, level, sourceRoot, baseRoot);
    }
}

// Puts every file into the deltas as planned: the delta of zstd patches
// takes each file's zstd patch, the diffdelta (where written) its smaller
// patch; a file without one is added whole. Whether the diffdelta got a
// diff patch.
bool FillDeltas(std::vector<TFilePlan>& files, const fs::path& sourceRoot,
                TDeltaBeingWritten& plain, std::optional<TDeltaBeingWritten>& diff) {
    bool anyDiff = false;
    for (TFilePlan& plan : files) {
        const qb::TDeltaItem& item = plan.Item;
        if (!plan.Changed) {
            plain.Manifest.Items.push_back(item);
            if (diff) {
                diff->Manifest.Items.push_back(item);
            }
            continue;
        }
        if (diff) {
            if (!plan.Diff.empty() && (plan.Zstd.empty() || plan.Diff.size() < plan.Zstd.size())) {
                diff->Patch(item, qb::TDeltaItem::TKind::Diff, plan.BaseSha, std::move(plan.Diff));
                anyDiff = true;
            } else if (!plan.Zstd.empty()) {
                diff->Patch(item, qb::TDeltaItem::TKind::Patch, plan.BaseSha, plan.Zstd);
            } else {
                diff->Add(item, sourceRoot / item.Path);
            }
        }
        if (!plan.Zstd.empty()) {
            plain.Patch(item, qb::TDeltaItem::TKind::Patch, plan.BaseSha, std::move(plan.Zstd));
        } else {
            plain.Add(item, sourceRoot / item.Path);
        }
    }
    return anyDiff;
}

// Lists in the deltas what the earlier release of type had and this one
// no longer has.
void ListRemoved(const fs::path& baseRoot, const std::string& type,
                 const std::set<std::string>& present, TDeltaBeingWritten& plain,
                 std::optional<TDeltaBeingWritten>& diff) {
    const fs::path baseType = baseRoot / type;
    for (auto it = fs::recursive_directory_iterator(baseType);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink()) {
            const std::string name = fs::relative(it->path(), baseRoot).generic_string();
            if (!present.contains(name) && name.find_first_of("\t\n\r") == std::string::npos) {
                plain.Manifest.Removed.push_back(name);
                if (diff) {
                    diff->Manifest.Removed.push_back(name);
                }
            }
        }
    }
}

}  // namespace

TDeltasWritten WriteDelta(const fs::path& sourceRoot, const fs::path& baseRoot,
                          const std::string& type, const std::string& baseDate,
                          const std::string& passwordBytes, const fs::path& fullZip,
                          const fs::path& deltaFile, const fs::path& diffDeltaFile) {
    TDeltasWritten written;
    int error = 0;
    const km::TZipPtr full(zip_open(fullZip.c_str(), ZIP_RDONLY, &error));
    if (!full) {
        throw EPublishError("Cannot read " + fullZip.string() + ": " + km::ZipErrorMessage(error));
    }
    const bool withDiff = !diffDeltaFile.empty();
    std::optional<TPackagePlan> plan =
        PlanPackage(full.get(), fullZip, sourceRoot, baseRoot, withDiff, written);
    if (!plan) {
        return written;
    }
    const uintmax_t fullSize = fs::file_size(fullZip);
    ShrinkPlainDelta(plan->Files, fullSize, sourceRoot, baseRoot);
    TDeltaBeingWritten plain(deltaFile, passwordBytes, type, baseDate);
    std::optional<TDeltaBeingWritten> diff;
    if (withDiff) {
        diff.emplace(diffDeltaFile, passwordBytes, type, baseDate);
    }
    const bool anyDiff = FillDeltas(plan->Files, sourceRoot, plain, diff);
    ListRemoved(baseRoot, type, plan->Present, plain, diff);
    written.Plain = plain.Close(fullSize, written.Why);
    // Only where some file is smaller so: otherwise it is the plain one.
    if (diff && anyDiff) {
        std::string why;
        written.Diff = diff->Close(fullSize, why);
        if (!written.Plain && !written.Diff) {
            written.Why = why;
        }
    }
    return written;
}

}  // namespace qbpublish
