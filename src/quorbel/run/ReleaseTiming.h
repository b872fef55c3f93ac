#pragma once

// When a release on offer is due for this practice: the vendor's waves
// (Rollout.h) place the practice, and the administrator's deferral
// (PracticeControl.h) adds days. The one rule for the run and the check.

#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/run/TypeState.h"

namespace qb {

// The timing of entry, a release of the state's type on offer. Without
// waves and without a deferral (the state's: the practice's for its types,
// the machine's for the others) it is due, and nothing is read or kept;
// otherwise the practice's id is made where there is none yet, and a
// deferral without waves keeps when the release was first seen: by the
// practice (its record) for its types, by this machine for the others.
TReleaseTiming ReleaseTimingOf(const TRunContext& context, const TTypeState& state,
                               const TConfigInfoXmlData& entry);

}  // namespace qb
