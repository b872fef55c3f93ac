#pragma once

// One update type of a run (UpdateForConfigType): a waiting archive is
// installed and recorded as "init"; then, with a descriptor, a newer package
// is installed (from a delta where one applies, else downloaded whole) and
// its date recorded.

#include <string>

#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/sources/PackageSources.h"

namespace qb {

// The report of type. Expected failures are in the report; only what
// reading the descriptor's entry raises (EDescriptorElement) escapes, and
// that ends the run.
TTypeReport UpdateForConfigType(const TRunContext& context, TPackageSources& sources,
                                const TUpdateType& type, const TDescriptor& descriptor,
                                const std::string& password);

}  // namespace qb
