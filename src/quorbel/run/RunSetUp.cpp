/*
 * Prepares one run. TRunStop wraps the caller's stop request with a time limit measured on the
 * steady clock. TRunSetUp builds the run's context, swapping in a media fetcher when a media
 * folder is given, plus a package cache and sources. RemoveStaleWorkingFolders clears leftover
 * work folders and partial downloads.
 */
#include "quorbel/run/RunSetUp.h"

#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/sources/PartialDownload.h"

namespace qb {
namespace {

TWorld WorldOf(const TWorld& world, std::optional<TMediaFetcher>& media) {
    // With media, only the fetcher is replaced; the settings and the clock stay the world's.
    return media ? TWorld{*media, world.Settings, world.Clock} : world;
}

}  // namespace

TRunStop::TRunStop(const std::function<bool()>& shouldStop, IClock& clock,
                   std::chrono::seconds limit) {
    const auto deadline = clock.Steady() + limit;
    // The lambda captures this and clock by reference, so the TRunStop and the clock must outlive
    // every copy of the function. Once the limit is hit, fTimeLimitReached stays true.
    fFunction = [this, shouldStop, &clock, deadline] {
        if (shouldStop && shouldStop()) {
            return true;
        }
        fTimeLimitReached = fTimeLimitReached || clock.Steady() >= deadline;
        return fTimeLimitReached;
    };
}

TRunSetUp::TRunSetUp(const TRunRequest& request, const TWorld& world, const TRunStop& stop,
                     TRunObserver* observer, TProductFolders& folders, TFollowUp& followUp)
    : fDownloadDir(folders.PrivateTemp(), "~qb"),
      fMedia(request.MediaDir.empty() ? std::nullopt
                                      : std::optional<TMediaFetcher>(request.MediaDir)),
      fWorld(WorldOf(world, fMedia)),
      fContext{request,
               fWorld,
               stop.Function(),
               observer,
               ProjectOf(request),
               ConfigServerPath(request.Settings.ConfigServerRoot, ProjectOf(request)),
               DecodePublicKeys(request.Settings.PublicKeys),
               DecodePublicKeys(request.Settings.RootKeys),
               folders,
               fDownloadDir,
               followUp,
               ReadNetworkSettings(world.Settings)},
      fCache(folders.Config(), PackageCacheBound(world.Settings), world.Clock),
      fSources(fContext, &fCache) {}

void RemoveStaleWorkingFolders(const km::TDir& privateTemp, const km::TDir& keptDownloads) {
    // The age thresholds are 0 seconds for ~qb, 24 hours for ~qo and seven days for partial
    // downloads.
    km::RemoveStaleWorkDirs(privateTemp, "~qb", std::chrono::seconds(0));
    km::RemoveStaleWorkDirs(privateTemp, "~qo", std::chrono::hours(24));
    RemoveStalePartialDownloads(privateTemp, std::chrono::hours(24 * 7));
    // The second sweep is skipped when keptDownloads is the same open folder as privateTemp.
    if (keptDownloads.Fd() != privateTemp.Fd()) {
        RemoveStalePartialDownloads(keptDownloads, std::chrono::hours(24 * 7));
    }
}

}  // namespace qb
