/*
 * Reports, without installing anything, which update types the current descriptor offers a new
 * package for. CheckForUpdates sets up the same kind of run context an update run uses and fetches
 * the descriptor once. It then compares each type's descriptor entry with the date recorded in the
 * settings, through OffersNewPackage.
 */
#include "quorbel/UpdateCheck.h"

#include "common/files/WorkDir.h"
#include "quorbel/DescriptorFetch.h"
#include "quorbel/InstallPaths.h"
#include "quorbel/PackageOffer.h"
#include "quorbel/ProductFolders.h"
#include "quorbel/RunContext.h"
#include "quorbel/XmlParserGuard.h"

namespace qb {

TUpdateCheck CheckForUpdates(const TRunRequest& request, const TWorld& world,
                             const std::function<bool()>& shouldStop) {
    const km::TFileSystemScope fileSystem(world.Files);
    const TXmlParserGuard parserGuard;
    TProductFolders folders(world.Settings);
    km::TWorkDir work(folders.PrivateTemp(), "~qb");
    TFollowUp followUp;
    const std::function<bool()> stop = StopOrTimeLimit(request, world, shouldStop);
    const TRunContext context =
        MakeRunContext(request, world, stop, nullptr, folders, work, followUp);
    const TDescriptor descriptor = DownloadConfigInfoXml(context, false);
    TUpdateCheck check;
    // Without a descriptor no type can be judged, so the check carries only whether a stop ended
    // the fetch, and the problem.
    if (!descriptor.Xml) {
        check.Stopped = descriptor.Missing == TOutcome::Stopped;
        check.Problem = descriptor.Problem;
        return check;
    }
    check.HaveDescriptor = true;
    for (const TUpdateType& type : kUpdateTypes) {
        // Types meant for installer mode only are skipped outside it, as an update run skips them.
        if (type.InstallerModeOnly && !request.InstallerMode) {
            continue;
        }
        const TConfigInfoXmlData entry = GetConfigInfoXmlData(context, *descriptor.Xml, type.Name);
        TTypeOffer offer{
            type.Name, world.Settings.Read(LastConfigUpdateRegKey(context.Project, type.Name), ""),
            entry.Date, false};
        offer.Waiting = OffersNewPackage(entry, offer.Recorded);
        check.Types.push_back(offer);
    }
    return check;
}

}  // namespace qb
