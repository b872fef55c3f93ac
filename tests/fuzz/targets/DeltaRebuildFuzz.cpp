// A delta package as a server, a mirror or planted media may bring it: the
// input is its manifest and three of its entries, "e/1" to "e/3"
// (FuzzInput.h); the installed release is fixed (InstalledRelease.h). The
// manifest reads back as it is written and names nothing with a control
// byte; the rebuild changes nothing outside its own folder
// (TGuardFileSystem aborts first), makes only plain folders and files, and
// a rebuild that succeeds made every file the manifest lists with its size,
// in a tree that the check of another workstation's folder recognises.

#include <sys/stat.h>

#include <map>

#include "common/base/TextUtil.h"
#include "common/files/Dir.h"
#include "common/files/FileSystem.h"
#include "common/files/SafeName.h"
#include "common/zip/ExtractTarget.h"
#include "quorbel/delta/DeltaInPlace.h"
#include "quorbel/delta/DeltaManifest.h"
#include "quorbel/delta/DeltaRebuild.h"
#include "support/FuzzCheck.h"
#include "support/FuzzInput.h"
#include "support/GuardFileSystem.h"
#include "support/InstalledRelease.h"
#include "support/ScratchFolder.h"
#include "support/TreeCheck.h"

namespace {

constexpr size_t kEntries = 3;
constexpr int64_t kMaxFileBytes = int64_t{1} << 20;

// The last item of each path (a later one of the same path makes it anew),
// by the path the rebuild makes of it. True when the manifest is as a
// publisher writes it: every path in its plain form, once, below folders
// it names too.
bool LastItems(const qb::TDeltaManifest& manifest,
               std::map<std::string, const qb::TDeltaItem*>& items) {
    bool plain = true;
    for (const qb::TDeltaItem& item : manifest.Items) {
        const std::optional<std::string> path = km::SafeEntryPath(item.Path);
        if (!path) {
            return false;
        }
        plain = plain && *path == item.Path && !items.contains(*path);
        items[*path] = &item;
    }
    for (const auto& [path, item] : items) {
        const size_t slash = path.rfind('/');
        const auto parent =
            slash == std::string::npos ? items.end() : items.find(path.substr(0, slash));
        plain = plain &&
                (slash == std::string::npos ||
                 (parent != items.end() && parent->second->Kind == qb::TDeltaItem::TKind::Folder));
    }
    return plain;
}

void CheckMade(const std::string& work, const qb::TDeltaManifest& manifest) {
    std::map<std::string, const qb::TDeltaItem*> items;
    const bool plain = LastItems(manifest, items);
    for (const auto& [path, item] : items) {
        struct stat st {};
        const std::string made = work + "/" + path;
        kmfuzz::FuzzCheck(::lstat(made.c_str(), &st) == 0, "a rebuild without " + made);
        if (item->Kind == qb::TDeltaItem::TKind::Folder) {
            kmfuzz::FuzzCheck(S_ISDIR(st.st_mode), "a rebuilt folder that is none: " + made);
        } else {
            kmfuzz::FuzzCheck(S_ISREG(st.st_mode) && st.st_size == item->Size,
                              "a rebuilt file not of its size: " + made);
        }
    }
    const km::TDir typeFolder = km::TDir::Open(work + "/" + kmfuzz::kDeltaType);
    const bool recognised = qb::FolderHoldsRelease(manifest, kmfuzz::kDeltaType, typeFolder, {});
    kmfuzz::FuzzCheck(recognised || !plain || !typeFolder.Valid(),
                      "a rebuilt tree not recognised as the release it is");
}

// Names from a manifest reach system calls: never with a control byte.
void CheckName(const std::string& name) {
    kmfuzz::FuzzCheck(!km::HasControlByte(name),
                      "a manifest name with a control byte: " + km::PrintableText(name));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Folders get the mode the usual umask leaves, as in every run.
    ::umask(022);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = kmfuzz::SplitParts(data, size, 1 + kEntries);
    const qb::TResult<qb::TDeltaManifest> manifest = qb::ParseDeltaManifest(parts[0]);
    if (!manifest) {
        return 0;
    }
    for (const qb::TDeltaItem& item : manifest->Items) {
        CheckName(item.Path);
        CheckName(item.Entry);
    }
    for (const std::string& path : manifest->Removed) {
        CheckName(path);
    }
    const std::string written = qb::WriteDeltaManifest(manifest.Value());
    const qb::TResult<qb::TDeltaManifest> again = qb::ParseDeltaManifest(written);
    kmfuzz::FuzzCheck(again && qb::WriteDeltaManifest(again.Value()) == written,
                      "a manifest that does not read back as written: " +
                          (again ? std::string() : qb::ProblemTextGerman(again.Failure().Problem)));

    const std::string installed = kmfuzz::FreshFolder("installed");
    for (const auto& [path, content] : kmfuzz::InstalledRelease()) {
        kmfuzz::WriteFileAt(installed + "/" + path, content);
    }
    const std::string unpacked = kmfuzz::FreshFolder("delta");
    for (size_t i = 1; i <= kEntries; ++i) {
        kmfuzz::WriteFileAt(unpacked + "/e/" + std::to_string(i), parts[i]);
    }
    const std::string work = kmfuzz::FreshFolder("work");
    const km::TDir base = km::TDir::Open(installed);
    const km::TDir delta = km::TDir::Open(unpacked);
    const km::TDir target = km::TDir::Open(work);
    kmfuzz::FuzzCheck(base.Valid() && delta.Valid() && target.Valid(), "no scratch folders");

    kmfuzz::TGuardFileSystem guard(work);
    bool rebuilt = false;
    {
        const km::TFileSystemScope scope(guard);
        rebuilt = qb::RebuildFromDelta(manifest.Value(), kmfuzz::kDeltaType, base, delta, target,
                                       kMaxFileBytes, {})
                      .Ok();
    }
    kmfuzz::CheckTreeIsPlain(work);
    if (rebuilt) {
        CheckMade(work, manifest.Value());
    }
    return 0;
}
