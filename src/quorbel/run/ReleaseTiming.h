#pragma once

// When a release on offer is due for this practice: the vendor's waves
// (Rollout.h) place the practice, and the administrator's deferral
// (PracticeControl.h) adds days. The one rule for the run and the check.

#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/model/UpdateReport.h"

namespace qb {

// The timing of entry, a release of type on offer. Without waves and
// without a deferral it is due, and nothing is read or kept; otherwise the
// practice's id is made where there is none yet, and a deferral without
// waves keeps when this machine first saw the release.
TReleaseTiming ReleaseTimingOf(const TRunContext& context, const std::string& type,
                               const TConfigInfoXmlData& entry);

}  // namespace qb
