#pragma once

// The one rule of what becomes of a release on offer for a type, for the
// run and the check alike: taken back before, nothing new, not due yet,
// left for the window, or to be installed.

#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/run/TypeState.h"

namespace qb {

// What becomes of the release entry offers for a type of state whose
// installed release is recorded, decided alike by the run and the check:
// NothingNew, TakenBack, NotYet or Deferred (timing says when it is due),
// LeftForWindow (a package with a program that needs a person, where the
// run leaves those to the window), or Installed: it is to be installed.
// The report's Offered, Timing and taken-back fields are filled in.
TTypeResult DecideOffer(const TRunContext& context, const TTypeState& state,
                        const TConfigInfoXmlData& entry, const std::string& recorded,
                        bool leftForWindow, TTypeReport& report);

}  // namespace qb
