#pragma once

// The update run: the one core that the window's worker, qbupdate, the
// drills and the tests all drive.
//
// A run is a function of what to update (model/RunRequest.h), the outside
// world (model/UpdateWorld.h: fetching, the settings store, the clock; the
// file system is the calling thread's, km::Fs()) and a stop request, and
// returns a report (model/UpdateReport.h). It never throws for an expected
// failure: whatever goes wrong becomes a per-type result, or the run's own
// code (-1 for an error that ended it, -10 when another update held the
// product).
//
// The steps, in order, and where each lives:
//   1. the product's folders are held (model/ProductFolders.h) and its lock
//      taken (install/UpdateLock.h); what killed runs left is recovered
//      (install/UpdateRecovery.h); the run is set up (run/RunSetUp.h);
//   2. the descriptor is fetched, parsed and, in a signed build, verified
//      (descriptor/DescriptorFetch.h, integrity/DescriptorSignature.h);
//   3. for each update type (model/UpdateTypes.h) in turn
//      (run/TypeUpdate.h): a waiting archive is installed and recorded as
//      "init"; a package the descriptor offers anew (descriptor/
//      PackageOffer.h) comes from a delta where one applies (delta/) or
//      whole from the run's sources (sources/PackageSources.h), is installed
//      (install/PackageInstall.h: folder swap or journaled copy-in) and its
//      date recorded;
//   4. where the descriptor names the product's check, it runs and a
//      release that fails it is taken back (run/ReleaseCheck.h).
// Texts are never translated here: the report carries problem ids
// (model/Problem.h) that the window and qbupdate translate where they show
// them.

#include <functional>
#include <string>
#include <vector>

#include "quorbel/model/RunRequest.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/model/UpdateWorld.h"
#include "quorbel/run/ReleaseCheck.h"

namespace qb {

// One update run; see above. shouldStop (may be empty) is asked during every
// wait and download. The world's file system is installed for the calling
// thread while the run lasts. What the run replaces goes into the calling
// thread's trash (km::TTrashScope), for the caller to empty once it has
// reported; without one, the run empties its own before it returns.
TRunReport RunUpdate(const TRunRequest& request, const TWorld& world,
                     const std::function<bool()>& shouldStop, TRunObserver* observer = nullptr);

// What a rollback by hand did (RollBackKept per type), or why it could not
// run (the product's lock, its folders).
struct TRollbackReport {
    TProblem Problem;
    std::vector<TRolledBackByHand> Types;
};

// Puts back the kept previous version of each of types, holding the
// product's lock as a run does.
TRollbackReport RollBackByHand(const TRunRequest& request, const TWorld& world,
                               const std::vector<std::string>& types,
                               const std::function<bool()>& shouldStop);

// A change of the practice's controls of one of its types (qbupdate
// --practice): held at its release or released, deferred by days (0: not),
// or put on a channel ("": the common one).
struct TPracticeChange {
    enum class TKind { Hold, Unhold, Defer, Channel };
    TKind Kind = TKind::Hold;
    int Days = 0;
    std::string Channel;
};

// Changes the practice's controls of type (dev or partner) in its record,
// holding the product's lock as a run does. The problem when it could not
// (the type is the machine's, the product has no data folder, the lock,
// the record could not be written); empty otherwise.
TProblem ChangePracticeControls(const TRunRequest& request, const TWorld& world,
                                const std::string& type, const TPracticeChange& change,
                                const std::function<bool()>& shouldStop);

// What lifting a ban did: whether date was taken back and is allowed again,
// for the practice (its types) or for this machine.
struct TAllowReport {
    TProblem Problem;
    bool Lifted = false;
    bool Practice = false;
};

// Allows release date of type again where it was taken back (for the
// practice for dev and partner, for this machine otherwise), holding the
// product's lock as a run does: the next run offers it as usual.
TAllowReport AllowRelease(const TRunRequest& request, const TWorld& world, const std::string& type,
                          const std::string& date, const std::function<bool()>& shouldStop);

}  // namespace qb
