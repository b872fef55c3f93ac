#pragma once

// Fetching the update descriptor: downloaded into the run's working folder,
// parsed, and in a signed build checked against its signature and the last
// publication time accepted (DescriptorSignature.h).

#include <memory>
#include <string>

#include "quorbel/descriptor/ConfigInfoXml.h"
#include "quorbel/model/Result.h"
#include "quorbel/model/RunContext.h"

namespace qb {

// The parsed descriptor, or why there is none: NoDescriptor,
// DescriptorStopped or Refused, with the problem.
using TDescriptor = TResult<std::unique_ptr<TConfigInfoXml>>;

// Which descriptor a type reads: its channel's ("" the common one), for the
// machine's types or for the practice's (whose channel the practice
// chooses). Each keeps the publication time it last accepted apart, as
// channels are published apart.
struct TDescriptorSource {
    std::string Channel;
    bool Practice = false;

    bool operator==(const TDescriptorSource&) const = default;
};

// The machine's source: its channel (UpdateChannel), none for media.
TDescriptorSource MachineDescriptorSource(const TRunContext& context);

// Downloads and parses the descriptor of the run's project from source (the
// channel's where the vendor publishes one, the common one where not). In a
// signed build the publication time of an accepted descriptor is recorded
// unless record is false (a check that changes nothing).
TDescriptor DownloadConfigInfoXml(const TRunContext& context, const TDescriptorSource& source,
                                  bool record = true);

// One type's entry, its URLs (package, mirrors, deltas) resolved against
// the project folder. Raises EDescriptorElement as
// TConfigInfoXml::ReadEntry does.
TConfigInfoXmlData GetConfigInfoXmlData(const TRunContext& context, const TConfigInfoXml& xml,
                                        const std::string& type);

// The problem of a fetch that failed (the URL and the cause) or was stopped.
TProblem FetchProblem(const std::string& url, const TFetchResult& result);

}  // namespace qb
