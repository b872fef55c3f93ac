#pragma once

// The "published" time of the descriptor, the key list's expiry, a
// rollout's start and every time the engine records: UTC as
// YYYY-MM-DDTHH:MM:SSZ, so that such texts order as their times do. The one
// place that writes and reads one.

#include <chrono>
#include <optional>
#include <string>

namespace qb {

// A time as a "published" value (YYYY-MM-DDTHH:MM:SSZ, UTC).
std::string PublishedTimeOf(std::chrono::system_clock::time_point time);
std::string PublishedTimeOf(std::chrono::sys_seconds time);

// The time text names when IsPublishedTime(text); nothing otherwise. The
// one reading of a published time: every other reads through it.
std::optional<std::chrono::sys_seconds> ParsePublishedTime(const std::string& text);

// The time a "published" value names (IsPublishedTime texts only), in
// seconds: a later time computed from it (a wave's, a deferral's, an
// allowance's) never overflows.
std::chrono::sys_seconds PublishedTimePoint(const std::string& text);

// Whether text is a time in the form YYYY-MM-DDTHH:MM:SSZ (such texts order
// as their times do) that names a real time from 1970 to 2261: anything
// else, the year 9999 too, is as malformed as text that is no time.
bool IsPublishedTime(const std::string& text);

}  // namespace qb
