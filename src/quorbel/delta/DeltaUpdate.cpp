#include "quorbel/delta/DeltaUpdate.h"

#include <exception>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/files/Dir.h"
#include "common/files/WorkDir.h"
#include "common/zip/KmZipper.h"
#include "quorbel/delta/DeltaInPlace.h"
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
    const TDeltaData* found = nullptr;
    for (const TDeltaData& delta : entry.Deltas) {
        if (delta.Base == installed && IsSha256Hex(delta.Sha256) &&
            !PackageFileName(delta.Url).empty() &&
            (found == nullptr || (delta.Diff && !found->Diff))) {
            found = &delta;
        }
    }
    return found;
}

// The delta is not used, for the reason why, which the report keeps.
TDeltaResult NotUsed(const TDeltaData& delta, const std::string& type, TProblem why,
                     TTypeReport& report) {
    km::DebugLog(type + ": delta " + delta.Url +
                     " not used, the full package instead: " + ProblemTextGerman(why),
                 "ConfigUpdater");
    report.DeltaNotUsed = std::move(why);
    return TDeltaResult::NotUsed;
}

TProblem Because(const std::string& why) {
    return {TProblemId::DeltaUnusable, {why}};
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
        sources.Fetch(package, type.Name, {.CheckEverySource = true, .Delta = true});
    if (!fetched) {
        if (fetched.Failure().Stopped()) {
            report.Fail(fetched.Failure().Result, fetched.Failure().Problem);
            return TDeltaResult::Stopped;
        }
        return NotUsed(*delta, type.Name, fetched.Failure().Problem, report);
    }
    try {
        // The delta's own files where only this user reaches them.
        const km::TWorkDir unpacked(context.Folders.PrivateTemp(), "~qb");
        km::ExtractZipArchive(fetched->Archive.Get(), unpacked.Dir(), password);
        const std::optional<std::string> text =
            km::ReadFileBeneath(unpacked.Dir(), kDeltaManifestName, kMaxManifestBytes);
        if (!text) {
            return NotUsed(*delta, type.Name, Because("the delta has no manifest"), report);
        }
        std::string error;
        const std::optional<TDeltaManifest> manifest = ParseDeltaManifest(*text, error);
        if (!manifest) {
            return NotUsed(*delta, type.Name, Because(error), report);
        }
        if (manifest->Base != lastConfigUpdate) {
            return NotUsed(*delta, type.Name,
                           TProblem{TProblemId::DeltaOtherBase, {manifest->Base}}, report);
        }
        const bool replaceAll = type.ReplaceAll && type.Target != TTargetFolder::InstallFolder;
        if (replaceAll &&
            FolderHoldsRelease(*manifest, type.Name, folders.Target, context.ShouldStop)) {
            km::DebugLog(std::string(type.Name) + ": " + folders.Target.Path() +
                             " already holds release " + entry.Date +
                             "; recorded without installing",
                         "ConfigUpdater");
            report.Url = package.Url;
            report.Source = fetched->Source;
            report.SourceWarning = fetched->PracticeSourceProblem;
            report.Delta = true;
            report.DeltaBase = delta->Base;
            report.DiffDelta = delta->Diff;
            report.InPlace = true;
            return TDeltaResult::Installed;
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
            return NotUsed(*delta, type.Name, rebuilt.Failure().Problem, report);
        }
        if (const TResult<TDone> placed = PlaceUnpacked(context, work, type, folders, replaceAll);
            !placed) {
            return NotUsed(*delta, type.Name, placed.Failure().Problem, report);
        }
    } catch (const std::exception& e) {
        return NotUsed(*delta, type.Name, Because(e.what()), report);
    }
    report.Url = package.Url;
    report.Source = fetched->Source;
    report.SourceWarning = fetched->PracticeSourceProblem;
    report.Delta = true;
    report.DeltaBase = delta->Base;
    report.DiffDelta = delta->Diff;
    return TDeltaResult::Installed;
}

}  // namespace qb
