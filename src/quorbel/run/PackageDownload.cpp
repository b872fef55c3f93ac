#include "quorbel/run/PackageDownload.h"

#include <cerrno>

#include "common/base/SysError.h"
#include "common/files/FileSystem.h"
#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/integrity/PackageDigest.h"
#include "quorbel/model/SettingsNames.h"

namespace qb {

TResult<TFetchedPackage> DownloadConfigZipIfNew(const TRunContext& context,
                                                TPackageSources& sources,
                                                const TConfigInfoXmlData& entry,
                                                std::string& lastConfigUpdate,
                                                TTypeReport& report) {
    if (!OffersNewPackage(entry, lastConfigUpdate)) {
        return TFailure{TTypeResult::NothingNew, {}};
    }
    report.Url = entry.Url;
    if (context.Signed() && !IsSha256Hex(entry.Sha256)) {
        return TFailure{TTypeResult::Damaged, {TProblemId::DigestMismatch, {entry.Url, "?", "-"}}};
    }
    TResult<TFetchedPackage> fetched = sources.Fetch(entry, report.Type);
    if (!fetched) {
        return fetched;
    }
    report.Source = fetched->Source;
    report.SourceWarning = fetched->PracticeSourceProblem;
    if (context.Signed()) {
        // What a later run may install from its folder, should this one not.
        context.World.Settings.Write(ArchiveDigestRegKey(context.Project, report.Type),
                                     fetched->Digest);
    }
    // Only this user may write the archive where it waits, whatever the
    // umask: a waiting archive that others may write is never installed.
    if (!fetched->Archive.Valid() || km::Fs().Fchmod(fetched->Archive.Get(), 0644) != 0) {
        return TFailure{TTypeResult::ArchiveMissing,
                        {TProblemId::ArchiveMissing,
                         {fetched->Folder.PathOf(fetched->Name), km::SysErrorMessage(errno)}}};
    }
    lastConfigUpdate = entry.Date;
    return fetched;
}

}  // namespace qb
