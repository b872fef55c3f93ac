#pragma once

// The descriptors of a run or a check: the machine's (its channel's), and,
// where the practice puts a type of its own on another channel, that
// channel's; each fetched once, before any type is handled.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorbel/descriptor/DescriptorFetch.h"
#include "quorbel/model/RunContext.h"

namespace qb {

class TRunDescriptors {
  public:
    // Fetches what the run of context needs (nothing when online is false:
    // then each is missing); record as DownloadConfigInfoXml takes it.
    TRunDescriptors(const TRunContext& context, bool online, bool record = true);

    // The descriptor type reads.
    const TDescriptor& For(const std::string& type) const;
    const TDescriptor& Machine() const { return fFetched.front().second; }
    const std::vector<std::pair<TDescriptorSource, TDescriptor>>& All() const { return fFetched; }

  private:
    size_t Fetch(const TRunContext& context, const TDescriptorSource& source, bool online,
                 bool record);

    std::vector<std::pair<TDescriptorSource, TDescriptor>> fFetched;
    std::map<std::string, size_t> fOf;
};

}  // namespace qb
