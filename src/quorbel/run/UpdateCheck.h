#pragma once

// What an update run would do, without running one: the descriptors are
// fetched (and, in a signed build, verified) and each type decided as a run
// decides it. Nothing is downloaded but the descriptors, nothing installed.
// The answer is a run's record (RunRecord.h) that only checked: a type a
// run would install is "checked-only" (its release offered waits), every
// other says what a run would say (current, not-yet, held, taken-back, ...).

#include <functional>

#include "quorbel/model/RunRequest.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

// The types the run of request would handle, with what waits for each.
// shouldStop (may be empty) is asked while the descriptors download and ends
// the check (every type stopped) when it answers true. Throws km::Exception
// when the private temporary folder cannot be used.
TRunReport CheckForUpdates(const TRunRequest& request, const TWorld& world,
                           const std::function<bool()>& shouldStop = {});

// Whether any type of a check's record waits to be installed.
bool UpdatesWait(const TRunReport& check);

}  // namespace qb
