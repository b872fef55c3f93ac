#include "quorbel/run/UpdateCheck.h"

#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/ReleaseTiming.h"
#include "quorbel/run/RunDescriptors.h"
#include "quorbel/run/RunSetUp.h"
#include "quorbel/run/TypeState.h"

namespace qb {

TUpdateCheck CheckForUpdates(const TRunRequest& request, const TWorld& world,
                             const std::function<bool()>& shouldStop) {
    const TRunStop stop(shouldStop, world.Clock, request.Settings.RunTimeLimit);
    TProductFolders folders(world.Settings);
    TFollowUp followUp;
    TRunSetUp setUp(request, world, stop, nullptr, folders, followUp);
    const TRunContext& context = setUp.Context();
    const TRunDescriptors descriptors(context, true, false);
    TUpdateCheck check;
    if (!descriptors.Machine()) {
        check.Stopped = descriptors.Machine().Failure().Stopped();
        check.Problem = descriptors.Machine().Failure().Problem;
        return check;
    }
    check.HaveDescriptor = true;
    for (const TUpdateType& type : kUpdateTypes) {
        if (type.InstallerModeOnly && !request.InstallerMode) {
            continue;
        }
        const TDescriptor& descriptor = descriptors.For(type.Name);
        const TConfigInfoXmlData entry =
            descriptor ? GetConfigInfoXmlData(context, *descriptor.Value(), type.Name)
                       : TConfigInfoXmlData{};
        const TTypeState state =
            TypeStateOf(context.Project, world.Settings, folders.Config(), type.Name);
        TTypeOffer offer{type.Name, state.Recorded, entry.Date, false, false, {}};
        offer.Held = state.Held;
        offer.Waiting = !offer.Held && OffersNewPackage(entry, offer.Recorded, state.TakenBack);
        if (offer.Waiting) {
            // Decided as a run decides, the practice's id made alike.
            offer.Timing = ReleaseTimingOf(context, state, entry);
            offer.Waiting = offer.Timing.Due;
        }
        check.Types.push_back(offer);
    }
    return check;
}

}  // namespace qb
