#include "quorbel/run/UpdateCheck.h"

#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/ReleaseTiming.h"
#include "quorbel/run/RunSetUp.h"

namespace qb {

TUpdateCheck CheckForUpdates(const TRunRequest& request, const TWorld& world,
                             const std::function<bool()>& shouldStop) {
    const TRunStop stop(shouldStop, world.Clock, request.Settings.RunTimeLimit);
    TProductFolders folders(world.Settings);
    TFollowUp followUp;
    TRunSetUp setUp(request, world, stop, nullptr, folders, followUp);
    const TRunContext& context = setUp.Context();
    const TDescriptor descriptor = DownloadConfigInfoXml(context, false);
    TUpdateCheck check;
    if (!descriptor) {
        check.Stopped = descriptor.Failure().Stopped();
        check.Problem = descriptor.Failure().Problem;
        return check;
    }
    check.HaveDescriptor = true;
    for (const TUpdateType& type : kUpdateTypes) {
        if (type.InstallerModeOnly && !request.InstallerMode) {
            continue;
        }
        const TConfigInfoXmlData entry =
            GetConfigInfoXmlData(context, *descriptor.Value(), type.Name);
        TTypeOffer offer{
            type.Name,  world.Settings.Read(LastConfigUpdateRegKey(context.Project, type.Name), ""),
            entry.Date, false,
            false,      {}};
        offer.Held = IsHeld(world.Settings, type.Name);
        offer.Waiting =
            !offer.Held &&
            OffersNewPackage(
                entry, offer.Recorded,
                world.Settings.Read(RolledBackReleaseRegKey(context.Project, type.Name), ""));
        if (offer.Waiting) {
            // Decided as a run decides, the practice's id made alike.
            offer.Timing = ReleaseTimingOf(context, type.Name, entry);
            offer.Waiting = offer.Timing.Due;
        }
        check.Types.push_back(offer);
    }
    return check;
}

}  // namespace qb
