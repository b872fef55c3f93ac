#include "quorbel/install/PackageInstall.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/base/SysError.h"
#include "common/files/FileSystem.h"
#include "common/files/PathUtil.h"
#include "common/files/Trash.h"
#include "common/files/WorkDir.h"
#include "common/zip/KmZipper.h"
#include "quorbel/install/CopyInTransaction.h"
#include "quorbel/install/FolderSwap.h"
#include "quorbel/install/KeptVersion.h"
#include "quorbel/install/PackagePlacement.h"

namespace qb {
namespace {

// The version before the release is kept where the product's check may take
// the release back (never the install package's: a program a person runs).
bool KeepsPrevious(const TRunContext& context, const TUpdateType& type) {
    return context.KeepPrevious && type.InstalledBit != kFollowUpBit;
}

TProblem ExtractionProblem(const std::exception& e) {
    if (const auto* zip = dynamic_cast<const km::EZipError*>(&e);
        zip != nullptr && !zip->FixedText().empty()) {
        return {TProblemId::LibraryText,
                {zip->FixedText(), zip->Message().substr(zip->FixedText().size())}};
    }
    return {TProblemId::Message, {e.what()}};
}

// What the run has replaced so far goes at once, and the versions kept for a
// rollback by hand give way to a release that needs their room.
bool MakeRoom(const TRunContext& context) {
    const bool trashEmptied = km::EmptyTrash();
    return DropKeptForRoom(context.Folders.Config(), context.Folders.Install(),
                           context.World.Settings, context.Project) ||
           trashEmptied;
}

bool NoRoom(const std::exception& e) {
    const auto* zip = dynamic_cast<const km::EZipError*>(&e);
    return zip != nullptr && zip->FixedText() == "Cannot extract file - not enough free space";
}

TResult<TDone> Install(const TRunContext& context, int archiveFd, const TUpdateType& type,
                       const TTypeFolders& folders, const std::string& password, bool replaceAll) {
    for (bool roomMade = false;; roomMade = true) {
        try {
            km::TWorkDir work = NewUnpackFolder(context, type);
            km::ExtractZipArchive(archiveFd, work.Dir(), password);
            TResult<TDone> placed = PlaceUnpacked(context, work, type, folders, replaceAll);
            // What a copy from another file system left in it goes with the
            // run's trash.
            km::DiscardWorkDir(std::move(work));
            return placed;
        } catch (const std::exception& e) {
            if (roomMade || !NoRoom(e) || !MakeRoom(context)) {
                return TFailure{TTypeResult::Damaged, ExtractionProblem(e)};
            }
        }
    }
}

}  // namespace

km::TWorkDir NewUnpackFolder(const TRunContext& context, const TUpdateType& type) {
    // On the target's file system where the target is replaced by a rename;
    // in the private temporary folder where it is copied in (others who
    // share the configuration folder never see it there).
    return km::TWorkDir(type.Work == TWorkFolder::TempFolder ? context.Folders.PrivateTemp()
                                                             : context.Folders.Config(),
                        "~qb");
}

TResult<TDone> PlaceUnpacked(const TRunContext& context, const km::TWorkDir& work,
                             const TUpdateType& type, const TTypeFolders& folders,
                             bool replaceAll) {
    context.FollowUp.Folder = folders.TargetPath;
    const bool keep = KeepsPrevious(context, type);
    if (replaceAll) {
        return ReplaceFolder(work.Dir(), type.Name, context.Folders.Config(), type.Name, keep);
    }
    if (!folders.Target.Valid()) {
        return TFailure{TTypeResult::FolderMissing,
                        folders.TargetPath.empty()
                            ? TProblem{TProblemId::NoInstallFolder, {}}
                            : TProblem{TProblemId::FolderMissing,
                                       {km::RemovePathDelimiter(folders.TargetPath)}}};
    }
    const km::TDir package = work.Dir().Sub(type.Name);
    if (!package.Valid()) {
        return TFailure{TTypeResult::PlaceFailed,
                        {TProblemId::PlaceFailed,
                         {"The package holds no folder " + work.Dir().PathOf(type.Name)}}};
    }
    // The journal goes where only who may write the target can reach it:
    // into the target.
    return CopyInWithRollback(package, folders.Target, folders.Target, keep,
                              [&context] { return MakeRoom(context); });
}

TResult<TDone> UpdateFromConfigZip(const TRunContext& context, int archiveFd,
                                   const std::string& placeError, const TUpdateType& type,
                                   const TTypeFolders& folders, const std::string& password,
                                   const struct stat* placedCopy) {
    // The installation folder is never replaced as a whole.
    const bool replaceAll = type.ReplaceAll && type.Target != TTargetFolder::InstallFolder;
    if (archiveFd < 0) {
        return TFailure{TTypeResult::ArchiveMissing,
                        {TProblemId::ArchiveMissing,
                         {folders.ArchivePath + folders.ArchiveName,
                          placeError.empty() ? km::SysErrorMessage(ENOENT) : placeError}}};
    }
    TResult<TDone> result = Install(context, archiveFd, type, folders, password, replaceAll);
    // A folder swapped out goes with its archive; one kept for a rollback
    // must not bring the release back with it.
    if (!replaceAll || (result && KeepsPrevious(context, type))) {
        DeleteArchiveIfSame(folders.Archive, folders.ArchiveName, archiveFd, placedCopy,
                            &context.Folders.Config());
    }
    return result;
}

}  // namespace qb
