#pragma once

// What every kind of run sets up before its first step, in one place: an
// update run, a check and an export of offline media alike.

#include <chrono>
#include <functional>
#include <optional>

#include "common/files/WorkDir.h"
#include "quorbel/descriptor/XmlParserGuard.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/sources/MediaFetcher.h"
#include "quorbel/sources/PackageCache.h"
#include "quorbel/sources/PackageSources.h"

namespace qb {

// The stop request of a run: the caller's (may be empty), or the run's own
// time limit reached, counted from when this is made. Neither copied nor
// moved: the context refers to its function.
class TRunStop {
  public:
    TRunStop(const std::function<bool()>& shouldStop, IClock& clock, std::chrono::seconds limit);
    TRunStop(const TRunStop&) = delete;
    TRunStop& operator=(const TRunStop&) = delete;

    bool operator()() const { return fFunction(); }
    const std::function<bool()>& Function() const { return fFunction; }
    // Whether the time limit was what stopped the run.
    bool TimeLimitReached() const { return fTimeLimitReached; }

  private:
    std::function<bool()> fFunction;
    mutable bool fTimeLimitReached = false;
};

// A run of request in world on the held product folders, ready for its
// first step: the XML parser prepared for this thread, the run's working
// folder, the world of offline media when the request names them, the
// vendor's keys, the context the steps share, the practice's cache and the
// sources of packages. Throws km::Exception when the private temporary
// folder cannot be used. One thread.
class TRunSetUp {
  public:
    // followUp receives the follow-up program as the types reach it.
    TRunSetUp(const TRunRequest& request, const TWorld& world, const TRunStop& stop,
              TRunObserver* observer, TProductFolders& folders, TFollowUp& followUp);
    TRunSetUp(const TRunSetUp&) = delete;
    TRunSetUp& operator=(const TRunSetUp&) = delete;

    TRunContext& Context() { return fContext; }
    TPackageCache& Cache() { return fCache; }
    TPackageSources& Sources() { return fSources; }

  private:
    const TXmlParserGuard fParserGuard;
    km::TWorkDir fDownloadDir;
    std::optional<TMediaFetcher> fMedia;
    TWorld fWorld;
    TRunContext fContext;
    TPackageCache fCache;
    TPackageSources fSources;
};

// What killed runs of this user left in the held private temporary folder:
// "~qb" working folders that no live run holds are deleted, "~qo" folders of
// install packages older than a day (their follow-up program has long
// ended), and partial downloads older than a week.
void RemoveStaleWorkingFolders(const km::TDir& privateTemp, const km::TDir& keptDownloads);

}  // namespace qb
