/*
 * Decides each update type the way a run would, but only reports the result. The stop and time
 * limit, the set-up context and one descriptor per type feed each type's recorded state into the
 * same decision a run makes. A verdict to install is turned into checked-only.
 */
#include "quorbel/run/UpdateCheck.h"

#include <algorithm>

#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/OfferDecision.h"
#include "quorbel/run/RunDescriptors.h"
#include "quorbel/run/RunSetUp.h"
#include "quorbel/run/TypeState.h"

namespace qb {

TRunReport CheckForUpdates(const TRunRequest& request, const TWorld& world,
                           const std::function<bool()>& shouldStop) {
    // Built before set-up so that the descriptor downloads both answer shouldStop and count
    // against the time limit, which is read back at the end.
    const TRunStop stop(shouldStop, world.Clock, request.Settings.RunTimeLimit);
    TProductFolders folders(world.Settings);
    TRunReport report;
    report.InstallerMode = request.InstallerMode;
    report.CheckedOnly = true;
    // No observer is passed, so a check reports no progress while it goes.
    TRunSetUp setUp(request, world, stop, nullptr, folders, report.FollowUp);
    const TRunContext& context = setUp.Context();
    const TRunDescriptors descriptors(context, true, false);
    for (const TUpdateType& type : kUpdateTypes) {
        // Installer-only types are left out of the report entirely, not marked as skipped, unless
        // the request is in installer mode.
        if (type.InstallerModeOnly && !request.InstallerMode) {
            continue;
        }
        const TTypeState state =
            TypeStateOf(context.Project, world.Settings, folders.Config(), type.Name);
        TTypeReport typeReport;
        typeReport.Type = type.Name;
        // Both dates are the recorded one, since a check installs nothing.
        typeReport.PreviousDate = state.Recorded;
        typeReport.Date = state.Recorded;
        const TDescriptor& descriptor = descriptors.For(type.Name);
        if (!descriptor) {
            typeReport.Fail(descriptor.Failure().Result, descriptor.Failure().Problem);
            // Once any type's descriptor failed because of a stop, the whole report stays stopped.
            report.Stopped = report.Stopped || descriptor.Failure().Stopped();
        } else if (const TConfigInfoXmlData entry =
                       GetConfigInfoXmlData(context, *descriptor.Value(), type.Name);
                   state.Held) {
            typeReport.Result = TTypeResult::Held;
            // A held type still shows the release waiting behind the hold, or nothing when the
            // entry offers no package.
            typeReport.Offered = OffersPackage(entry) ? entry.Date : std::string();
        } else {
            // Decided as a run decides, the practice's id made alike.
            const TTypeResult decided =
                DecideOffer(context, state, entry, state.Recorded,
                            type.InstalledBit == kFollowUpBit && request.DeferInstall, typeReport);
            // Only Installed becomes CheckedOnly (for example, a newer offered date that a run
            // would install); every other verdict passes through as it is.
            typeReport.Result =
                decided == TTypeResult::Installed ? TTypeResult::CheckedOnly : decided;
        }
        report.Types.push_back(std::move(typeReport));
    }
    report.Problem = ResultProblem(report.Types);
    report.TimeLimitReached = stop.TimeLimitReached();
    return report;
}

bool UpdatesWait(const TRunReport& check) {
    return std::any_of(check.Types.begin(), check.Types.end(), [](const TTypeReport& type) {
        return type.Outcome() == TOutcome::CheckedOnly;
    });
}

}  // namespace qb
