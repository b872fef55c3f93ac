#pragma once

// What a publish command line says ("qbpublish [options] SOURCE OUT"), and
// how it combines with the release settings kept between publishes.

#include <optional>
#include <string>
#include <vector>

#include "Publisher.h"
#include "ReleaseSettings.h"

namespace qbpublish {

// What the command line gives of the release settings, and whether it gave
// each.
struct TGiven {
    TReleaseSettings Settings;
    bool BaseUrl = false;
    bool Mirrors = false;
    bool Marker = false;
    bool SignKey = false;
    bool DeltaBases = false;
    bool HealthCheck = false;
    bool HealthTimeout = false;
};

struct TPublishArgs {
    TPublishOptions Options;
    TGiven Given;
    // --settings FILE, "" without.
    std::string SettingsFile;
    bool Help = false;
    // --try-check: the self-check runs once against SOURCE first.
    bool TryCheck = false;
    // --rollout-start TIME: when the waves of every --rollout start (now
    // without).
    std::string RolloutStart;
};

// The publish command line args (after the program's name); nothing, with
// error set, for a wrong one.
std::optional<TPublishArgs> ParsePublishArgs(const std::vector<std::string>& args,
                                             std::string& error);

// The settings file's values under what the command line gives.
TReleaseSettings Merge(TReleaseSettings kept, const TGiven& given);

// The delta bases of settings ("DATE=DIR") as the publisher takes them;
// raises EPublishError for one that is not DATE=DIR.
std::vector<TPublishOptions::TDeltaBase> DeltaBasesOf(const TReleaseSettings& settings);

// The per-type settings of the types SOURCE holds: the file's for those
// only, the command line's for any (a type without a folder is refused).
void ApplyTypes(const TReleaseSettings& settings, const TGiven& given, const std::string& sourceDir,
                TPublishOptions& options);

}  // namespace qbpublish
