#include "quorbel/delta/DeltaUpdate.h"

#include <exception>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/files/Dir.h"
#include "common/files/WorkDir.h"
#include "common/zip/KmZipper.h"
#include "quorbel/delta/DeltaManifest.h"
#include "quorbel/delta/DeltaRebuild.h"
#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/integrity/PackageDigest.h"

namespace qb {
namespace {

// No manifest of a real package comes near this.
constexpr int64_t kMaxManifestBytes = int64_t{64} << 20;

// The delta of entry that applies to the release installed: one whose base
// is that release, never for a package forced on every run, nor from a
// waiting archive's release, which no descriptor names.
const TDeltaData* DeltaFor(const TConfigInfoXmlData& entry, const std::string& installed) {
    if (installed.empty() || installed == "init" || entry.Date == kForceDate ||
        !OffersNewPackage(entry, installed)) {
        return nullptr;
    }
    for (const TDeltaData& delta : entry.Deltas) {
        if (delta.Base == installed && IsSha256Hex(delta.Sha256) &&
            !PackageFileName(delta.Url).empty()) {
            return &delta;
        }
    }
    return nullptr;
}

TDeltaResult NotUsed(const TDeltaData& delta, const std::string& type, const std::string& why) {
    km::DebugLog(type + ": delta " + delta.Url + " not used, the full package instead: " + why,
                 "ConfigUpdater");
    return TDeltaResult::NotUsed;
}

}  // namespace

TDeltaResult InstallFromDelta(const TRunContext& context, TPackageSources& sources,
                              const TConfigInfoXmlData& entry, const TUpdateType& type,
                              const TTypeFolders& folders, const std::string& password,
                              const std::string& lastConfigUpdate, TTypeReport& report) {
    // An install package is unpacked anew every time: nothing of it stays
    // installed for a delta to start from.
    const TDeltaData* delta = DeltaFor(entry, lastConfigUpdate);
    // The release it makes must be known by its digest: recorded as
    // installed, it is never installed again from a waiting archive.
    if (delta == nullptr || type.InstalledBit == kFollowUpBit || !folders.Target.Valid() ||
        !IsSha256Hex(entry.Sha256)) {
        return TDeltaResult::NotUsed;
    }
    TConfigInfoXmlData package;
    package.Date = entry.Date;
    package.Url = delta->Url;
    package.Sha256 = delta->Sha256;
    package.Size = delta->Size;
    // From the same sources as a package; its digest decides for each.
    TResult<TFetchedPackage> fetched =
        sources.Fetch(package, type.Name, {.CheckEverySource = true});
    if (!fetched) {
        if (fetched.Failure().Stopped()) {
            report.Fail(fetched.Failure().Result, fetched.Failure().Problem);
            return TDeltaResult::Stopped;
        }
        return NotUsed(*delta, type.Name, ProblemTextGerman(fetched.Failure().Problem));
    }
    try {
        // The delta's own files where only this user reaches them.
        const km::TWorkDir unpacked(context.Folders.PrivateTemp(), "~qb");
        km::ExtractZipArchive(fetched->Archive.Get(), unpacked.Dir(), password);
        const std::optional<std::string> text =
            km::ReadFileBeneath(unpacked.Dir(), kDeltaManifestName, kMaxManifestBytes);
        if (!text) {
            return NotUsed(*delta, type.Name, "the delta has no manifest");
        }
        std::string error;
        const std::optional<TDeltaManifest> manifest = ParseDeltaManifest(*text, error);
        if (!manifest) {
            return NotUsed(*delta, type.Name, error);
        }
        if (manifest->Base != lastConfigUpdate) {
            return NotUsed(*delta, type.Name, "a delta from " + manifest->Base);
        }
        const km::TWorkDir work = NewUnpackFolder(context, type);
        const TResult<TDone> rebuilt =
            RebuildFromDelta(*manifest, type.Name, folders.Target, unpacked.Dir(), work.Dir(),
                             context.Request.Settings.MaxPackageBytes, context.ShouldStop);
        if (!rebuilt && rebuilt.Failure().Stopped()) {
            report.Fail(rebuilt.Failure().Result, rebuilt.Failure().Problem);
            return TDeltaResult::Stopped;
        }
        if (!rebuilt) {
            return NotUsed(*delta, type.Name, ProblemTextGerman(rebuilt.Failure().Problem));
        }
        const bool replaceAll = type.ReplaceAll && type.Target != TTargetFolder::InstallFolder;
        if (const TResult<TDone> placed = PlaceUnpacked(context, work, type, folders, replaceAll);
            !placed) {
            return NotUsed(*delta, type.Name, ProblemTextGerman(placed.Failure().Problem));
        }
    } catch (const std::exception& e) {
        return NotUsed(*delta, type.Name, e.what());
    }
    report.Url = package.Url;
    report.Source = fetched->Source;
    report.Delta = true;
    return TDeltaResult::Installed;
}

}  // namespace qb
