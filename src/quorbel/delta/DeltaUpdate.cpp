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

// A step of the delta failed: a stop ends the type, which the report says;
// anything else leaves it to the full package.
TDeltaResult Unused(const TDeltaData& delta, const std::string& type, const TFailure& failure,
                    TTypeReport& report) {
    if (failure.Stopped()) {
        report.Fail(failure.Result, failure.Problem);
        return TDeltaResult::Stopped;
    }
    return NotUsed(delta, type, failure.Problem, report);
}

TFailure Because(TProblem why) {
    return {TTypeResult::Damaged, std::move(why)};
}

TFailure Because(const std::string& why) {
    return DeltaUnusable(why);
}

// The delta as the package it is fetched as: from the same sources as a
// package, its digest deciding for each.
TConfigInfoXmlData DeltaPackage(const TConfigInfoXmlData& entry, const TDeltaData& delta) {
    TConfigInfoXmlData package;
    package.Date = entry.Date;
    package.Url = delta.Url;
    package.Sha256 = delta.Sha256;
    package.Size = delta.Size;
    return package;
}

// What a delta is installed into: the type, its folders, and the release
// installed there that the delta starts from.
struct TDeltaTarget {
    const TRunContext& Context;
    const TUpdateType& Type;
    const TTypeFolders& Folders;
    const std::string& Password;
    const std::string& Installed;
    // The release the delta makes.
    const std::string& Release;
};

// A delta unpacked and its manifest.
struct TUnpackedDelta {
    km::TWorkDir Folder;
    TDeltaManifest Manifest;
};

// The delta's own files, where only this user reaches them, and its
// manifest, which must start from the release installed. Throws what
// unpacking throws.
TResult<TUnpackedDelta> UnpackDelta(const TDeltaTarget& target, int archive) {
    km::TWorkDir unpacked(target.Context.Folders.PrivateTemp(), "~qb");
    km::ExtractZipArchive(archive, unpacked.Dir(), target.Password);
    const std::optional<std::string> text =
        km::ReadFileBeneath(unpacked.Dir(), kDeltaManifestName, kMaxManifestBytes);
    if (!text) {
        return Because("the delta has no manifest");
    }
    TResult<TDeltaManifest> manifest = ParseDeltaManifest(*text);
    if (!manifest) {
        return manifest.Failure();
    }
    if (manifest->Base != target.Installed) {
        return Because(TProblem{TProblemId::DeltaOtherBase, {manifest->Base}});
    }
    return TUnpackedDelta{std::move(unpacked), std::move(manifest.Value())};
}

// Whether the type's folder, replaced as a whole, already holds the release
// the delta makes: it is then recorded without installing.
bool HoldsReleaseAlready(const TDeltaTarget& target, const TDeltaManifest& manifest) {
    if (!FolderHoldsRelease(manifest, target.Type.Name, target.Folders.Target,
                            target.Context.ShouldStop)) {
        return false;
    }
    km::DebugLog(std::string(target.Type.Name) + ": " + target.Folders.Target.Path() +
                     " already holds release " + target.Release + "; recorded without installing",
                 "ConfigUpdater");
    return true;
}

// The new release's tree rebuilt from the installed files and the delta,
// and put in place exactly as the full package's would be. Only the rebuild
// may end in a stop; a placing that fails leaves the type to the full
// package whatever stopped it.
TResult<TDone> RebuildAndPlace(const TDeltaTarget& target, const TUnpackedDelta& unpacked,
                               bool replaceAll) {
    const TRunContext& context = target.Context;
    const km::TWorkDir work = NewUnpackFolder(context, target.Type);
    const TResult<TDone> rebuilt = RebuildFromDelta(
        unpacked.Manifest, target.Type.Name, target.Folders.Target, unpacked.Folder.Dir(),
        work.Dir(), context.Request.Settings.MaxPackageBytes, context.ShouldStop);
    if (!rebuilt) {
        return rebuilt.Failure();
    }
    const TResult<TDone> placed =
        PlaceUnpacked(context, work, target.Type, target.Folders, replaceAll);
    if (!placed) {
        return Because(placed.Failure().Problem);
    }
    return TDone{};
}

// Installs the release from the delta fetched; whether it was in place
// already. Whatever is thrown leaves the type to the full package.
TResult<bool> ApplyDelta(const TDeltaTarget& target, const TFetchedPackage& fetched) {
    try {
        const TResult<TUnpackedDelta> unpacked = UnpackDelta(target, fetched.Archive.Get());
        if (!unpacked) {
            return unpacked.Failure();
        }
        const bool replaceAll =
            target.Type.ReplaceAll && target.Type.Target != TTargetFolder::InstallFolder;
        if (replaceAll && HoldsReleaseAlready(target, unpacked->Manifest)) {
            return true;
        }
        if (const TResult<TDone> placed = RebuildAndPlace(target, unpacked.Value(), replaceAll);
            !placed) {
            return placed.Failure();
        }
    } catch (const std::exception& e) {
        return Because(e.what());
    }
    return false;
}

// The report says how the release came: the delta, from which source.
void Took(TTypeReport& report, const TDeltaData& delta, const TFetchedPackage& fetched) {
    report.Url = delta.Url;
    report.Source = fetched.Source;
    report.SourceWarning = fetched.PracticeSourceProblem;
    report.Delta = true;
    report.DeltaBase = delta.Base;
    report.DiffDelta = delta.Diff;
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
    const TResult<TFetchedPackage> fetched = sources.Fetch(
        DeltaPackage(entry, *delta), type.Name, {.CheckEverySource = true, .Delta = true});
    if (!fetched) {
        return Unused(*delta, type.Name, fetched.Failure(), report);
    }
    const TDeltaTarget target{context, type, folders, password, lastConfigUpdate, entry.Date};
    const TResult<bool> inPlace = ApplyDelta(target, fetched.Value());
    if (!inPlace) {
        return Unused(*delta, type.Name, inPlace.Failure(), report);
    }
    Took(report, *delta, fetched.Value());
    if (inPlace.Value()) {
        report.InPlace = true;
    }
    return TDeltaResult::Installed;
}

}  // namespace qb
