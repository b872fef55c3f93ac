#pragma once

// The field's counts in Prometheus's text format, for node_exporter's
// textfile collector (or any scrape of a file): per release, wave and
// outcome the reports counted, and per release the lower bound of its
// failure rate and whether it is halted.

#include <map>
#include <set>
#include <string>

#include "FieldTally.h"

namespace qbpublish {

// The text; halted holds "type date" of each release halted now.
std::string FieldMetricsText(const std::string& project,
                             const std::map<TReleaseKey, TReleaseCounts>& releases,
                             const std::set<std::string>& halted);

}  // namespace qbpublish
