#pragma once

// The one rule of what a descriptor's entry offers: the run, the check,
// offline media and deltas all decide by it.

#include <string>
#include <vector>

#include "quorbel/descriptor/ConfigInfoXml.h"

namespace qb {

// The stamp that makes an entry new on every run.
inline constexpr const char* kForceDate = "force";

// Whether entry (its URL resolved) offers a package at all: a date, and a
// URL that names a file to store it under (not one ending with "/").
bool OffersPackage(const TConfigInfoXmlData& entry);

// Whether entry offers a package that is new against the recorded date:
// any other text, or "force"; never a release of takenBack, which the
// product's check failed on (or an administrator took back) and which is not
// installed again.
bool OffersNewPackage(const TConfigInfoXmlData& entry, const std::string& recorded,
                      const std::vector<std::string>& takenBack = {});

}  // namespace qb
