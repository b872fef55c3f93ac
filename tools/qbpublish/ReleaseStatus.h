#pragma once

// qbpublish status: a published project folder as it stands now, for the
// vendor: per type its date, waves and where they stand, halt, critical
// mark and deltas; the descriptor's published time and expiry; the key
// list's version, expiry, keys and thresholds; and which of its online keys
// signed the descriptor. Only reads: verify is what checks.

#include <chrono>
#include <string>

namespace qbpublish {

// The status as text, a line each, and as one JSON object. EPublishError
// when out holds no descriptor.
std::string ReleaseStatusText(const std::string& out, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());
std::string ReleaseStatusJson(const std::string& out, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

}  // namespace qbpublish
