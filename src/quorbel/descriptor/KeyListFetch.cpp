/*
 * Finds the keys a descriptor is judged by. A build without root keys uses its own keys. Otherwise
 * the key list recorded in settings starts a walk through the server's newer lists; if there is
 * none, the build's pinned roots start it. TKeyListFetcher fetches those lists one by one, each
 * with its signature. If any fetch was stopped, the run fails before anything is reported or
 * recorded. Otherwise refused steps are reported, the list reached is recorded when asked, and its
 * online keys are returned unless it is version 0 or has expired.
 */
#include "quorbel/descriptor/KeyListFetch.h"

#include <algorithm>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileSystem.h"
#include "quorbel/descriptor/SmallFileFetch.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/SettingsNames.h"

namespace qb {
namespace {

// The list to start from, and the exact text it was parsed from; Text is empty when the pinned
// roots are used.
struct TRecorded {
    TKeyList List;
    std::string Text;
};

TRecorded Recorded(ISettingsStore& settings, const std::string& project,
                   const std::vector<std::string>& rootKeys, int rootThreshold) {
    // A stored value that is not strict base64, or text that does not parse as a key list, falls
    // back to PinnedRootList of the build's roots.
    const std::optional<std::string> text =
        km::DecodeBase64Strict(settings.Read(KeyListRegKey(project), ""));
    if (text) {
        if (const std::optional<TKeyList> list = ParseKeyList(*text)) {
            return {*list, *text};
        }
    }
    return {PinnedRootList(rootKeys, rootThreshold), ""};
}

TProblem StepProblem(const TKeyListWalk& walk, int64_t trustedVersion) {
    const std::string& name = walk.RefusedName;
    const std::string claimed = std::to_string(walk.RefusedVersion);
    // The version the refused file should have held.
    const std::string expected =
        std::to_string(name == KeyListName(0) ? trustedVersion : walk.Trusted.Version + 1);
    // Only VersionDown and Skipped carry both the claimed and the expected version; Different
    // carries only the claimed one.
    switch (walk.Refused) {
        case TKeyListVerdict::Missing:
            return {TProblemId::KeyListMissing, {name}};
        case TKeyListVerdict::Oversized:
            return {TProblemId::KeyListOversized, {name}};
        case TKeyListVerdict::Malformed:
            return {TProblemId::KeyListMalformed, {name}};
        case TKeyListVerdict::VersionDown:
            return {TProblemId::KeyListVersionDown, {name, claimed, expected}};
        case TKeyListVerdict::Skipped:
            return {TProblemId::KeyListSkipped, {name, claimed, expected}};
        case TKeyListVerdict::BadSignature:
            return {TProblemId::KeyListBadSignature, {name}};
        case TKeyListVerdict::Different:
            return {TProblemId::KeyListDifferent, {name, claimed}};
        // Accepted yields the empty problem; SayRefusedSteps never asks for it.
        case TKeyListVerdict::Accepted:
            break;
    }
    return {};
}

// A file the walk asked for: its bytes, or none (TooLarge: for its size).
struct TFetchedFile {
    std::optional<std::string> Text;
    bool TooLarge = false;
};

// Fetches the key lists a walk asks for, each with its signature; after a
// fetch that was stopped, none.
class TKeyListFetcher {
  public:
    // The context is held by reference, so the fetcher must not outlive it.
    explicit TKeyListFetcher(const TRunContext& context) : fContext(context) {}

    TKeyListFile operator()(int64_t version) {
        TKeyListFile file;
        // Once any fetch was stopped, every later version reads as Missing without touching the
        // network, so the walk ends and DescriptorKeysOf fails with DescriptorStopped.
        if (fStopped) {
            file.State = TKeyListVerdict::Missing;
            return file;
        }
        const std::string name = KeyListName(version);
        TFetchedFile list = Fetch(name);
        if (!list.Text) {
            file.State = list.TooLarge ? TKeyListVerdict::Oversized : TKeyListVerdict::Missing;
            return file;
        }
        file.Text = std::move(*list.Text);
        // The signature is fetched only for a list that arrived; a failed signature fetch leaves
        // Signature as none for the walk to judge.
        file.Signature = Fetch(name + ".sig").Text;
        return file;
    }

    bool Stopped() const { return fStopped; }

  private:
    // Any status other than Done is logged and yields none; fStopped stays set once any fetch
    // reports Stopped. A finished file is read back from the download folder, bounded by
    // kMaxKeyListBytes.
    TFetchedFile Fetch(const std::string& name) {
        const TFetchResult fetched =
            FetchSmallFile(fContext, fContext.ServerPath + name, name, kMaxKeyListBytes);
        fStopped = fStopped || fetched.Status == TFetchResult::TStatus::Stopped;
        if (fetched.Status != TFetchResult::TStatus::Done) {
            km::DebugLog("key list " + name + ": " + fetched.Text, "ConfigUpdater");
            return {std::nullopt, fetched.TooLarge};
        }
        return {km::ReadFileBeneath(fContext.DownloadDir.Dir(), name, kMaxKeyListBytes),
                fetched.TooLarge};
    }

    const TRunContext& fContext;
    bool fStopped = false;
};

// Each step of the walk that was refused, and steps left for the next run,
// go to the debug log and the observer.
void SayRefusedSteps(const TRunContext& context, const TKeyListWalk& walk, int64_t trustedVersion) {
    const auto say = [&](const TProblem& problem) {
        km::DebugWarning(ProblemTextGerman(problem), "ConfigUpdater");
        if (context.Observer != nullptr) {
            context.Observer->KeyListRefused(problem);
        }
    };
    // A walk can both refuse a step and leave steps for the next run; both are reported, the
    // refusal first.
    if (walk.Refused != TKeyListVerdict::Accepted) {
        say(StepProblem(walk, trustedVersion));
    }
    if (walk.StepsLeft) {
        say({TProblemId::KeyListStepsLeft, {std::to_string(walk.Trusted.Version)}});
    }
}

// The list the walk reached, newer than the one recorded, is recorded.
void RecordReached(const TRunContext& context, const TKeyListWalk& walk, int64_t recordedVersion) {
    // Only a list newer than the recorded one is written, as base64 of the exact trusted text,
    // which Recorded decodes strictly.
    if (walk.Trusted.Version <= recordedVersion) {
        return;
    }
    ISettingsStore& settings = context.World.Settings;
    settings.Write(KeyListRegKey(context.Project), km::EncodeBase64(walk.TrustedText));
    if (walk.FastForward) {
        // The online keys changed and the vendor asks to forget the time
        // an old key may have signed far ahead.
        km::DebugLog("key list " + std::to_string(walk.Trusted.Version) +
                         ": fast-forward, the last published time is forgotten",
                     "ConfigUpdater");
        settings.Write(LastDescriptorRegKey(context.Project), "");
        settings.Write(SupersededDescriptorRegKey(context.Project), "");
    }
}

// The online keys of the list the walk reached, unless there is none past
// the roots or it has expired.
TResult<TDescriptorKeys> KeysOfWalk(const TRunContext& context, const TKeyListWalk& walk) {
    // Version 0 means the walk got no list past the build's roots.
    if (walk.Trusted.Version == 0) {
        return TFailure{TTypeResult::Refused, {TProblemId::NoKeyList, {}}};
    }
    const std::string now = PublishedTimeOf(context.World.Clock.Now());
    if (HasExpired(walk.Trusted.Expires, now)) {
        return TFailure{TTypeResult::Refused,
                        {TProblemId::KeyListExpired,
                         {std::to_string(walk.Trusted.Version), walk.Trusted.Expires}}};
    }
    return TDescriptorKeys{walk.Trusted.Online, walk.Trusted.Threshold};
}

}  // namespace

TKeyList TrustedKeyList(ISettingsStore& settings, const std::string& project,
                        const std::vector<std::string>& rootKeys, int rootThreshold) {
    return Recorded(settings, project, rootKeys, rootThreshold).List;
}

TResult<TDescriptorKeys> DescriptorKeysOf(const TRunContext& context, bool record) {
    // The threshold is raised to at least 1, so a setting of 0 or less still asks for one
    // signature; the root threshold below gets the same floor.
    if (context.RootKeys.empty()) {
        return TDescriptorKeys{context.Keys,
                               std::max(context.Request.Settings.SignatureThreshold, 1)};
    }
    const TRecorded recorded = Recorded(context.World.Settings, context.Project, context.RootKeys,
                                        std::max(context.Request.Settings.RootThreshold, 1));
    TKeyListFetcher fetcher(context);
    // The fetcher is captured by reference, so its stopped flag can be read after the walk.
    const TKeyListWalk walk = WalkKeyLists(
        recorded.List, recorded.Text, [&fetcher](int64_t version) { return fetcher(version); });
    // Checked before reporting or recording, so a stopped run neither records a half-walked list
    // nor reports steps that failed only because of the stop.
    if (fetcher.Stopped() || context.StopRequested()) {
        return TFailure{TTypeResult::DescriptorStopped, {TProblemId::Stopped, {}}};
    }
    SayRefusedSteps(context, walk, recorded.List.Version);
    // Without record, the settings stay exactly as they were.
    if (record) {
        RecordReached(context, walk, recorded.List.Version);
    }
    return KeysOfWalk(context, walk);
}

}  // namespace qb
