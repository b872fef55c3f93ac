#include "quorbel/descriptor/KeyListFetch.h"

#include <algorithm>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileSystem.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/SettingsNames.h"

namespace qb {
namespace {

struct TRecorded {
    TKeyList List;
    std::string Text;
};

TRecorded Recorded(ISettingsStore& settings, const std::string& project,
                   const std::vector<std::string>& rootKeys, int rootThreshold) {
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
        case TKeyListVerdict::Accepted:
            break;
    }
    return {};
}

}  // namespace

TKeyList TrustedKeyList(ISettingsStore& settings, const std::string& project,
                        const std::vector<std::string>& rootKeys, int rootThreshold) {
    return Recorded(settings, project, rootKeys, rootThreshold).List;
}

TDescriptorKeys DescriptorKeysOf(const TRunContext& context, bool record) {
    if (context.RootKeys.empty()) {
        return {context.Keys, std::max(context.Request.Settings.SignatureThreshold, 1), {}};
    }
    ISettingsStore& settings = context.World.Settings;
    const TRecorded recorded = Recorded(settings, context.Project, context.RootKeys,
                                        std::max(context.Request.Settings.RootThreshold, 1));
    bool stopped = false;
    const auto fetchFile = [&](const std::string& name, int64_t maxBytes,
                               bool& tooLarge) -> std::optional<std::string> {
        context.Expecting(0);
        const TFetchResult fetched = context.World.Fetcher.Fetch(
            context.ServerPath + name, context.DownloadDir.Dir(), name,
            context.SmallFileFetchOptions(maxBytes),
            [&](int64_t count) { context.Received(count); }, context.ShouldStop);
        stopped = stopped || fetched.Status == TFetchResult::TStatus::Stopped;
        tooLarge = fetched.TooLarge;
        if (fetched.Status != TFetchResult::TStatus::Done) {
            km::DebugLog("key list " + name + ": " + fetched.Text, "ConfigUpdater");
            return std::nullopt;
        }
        return km::ReadFileBeneath(context.DownloadDir.Dir(), name, maxBytes);
    };
    const auto fetch = [&](int64_t version) {
        TKeyListFile file;
        if (stopped) {
            file.State = TKeyListVerdict::Missing;
            return file;
        }
        const std::string name = KeyListName(version);
        bool tooLarge = false;
        std::optional<std::string> text = fetchFile(name, kMaxKeyListBytes, tooLarge);
        if (!text) {
            file.State = tooLarge ? TKeyListVerdict::Oversized : TKeyListVerdict::Missing;
            return file;
        }
        file.Text = std::move(*text);
        bool sigTooLarge = false;
        file.Signature = fetchFile(name + ".sig", kMaxKeyListBytes, sigTooLarge);
        return file;
    };
    const TKeyListWalk walk = WalkKeyLists(recorded.List, recorded.Text, fetch);
    if (stopped || context.StopRequested()) {
        return {{}, 0, {TProblemId::Stopped, {}}};
    }
    const auto say = [&](const TProblem& problem) {
        km::DebugWarning(ProblemTextGerman(problem), "ConfigUpdater");
        if (context.Observer != nullptr) {
            context.Observer->KeyListRefused(problem);
        }
    };
    if (walk.Refused != TKeyListVerdict::Accepted) {
        say(StepProblem(walk, recorded.List.Version));
    }
    if (walk.StepsLeft) {
        say({TProblemId::KeyListStepsLeft, {std::to_string(walk.Trusted.Version)}});
    }
    if (record && walk.Trusted.Version > recorded.List.Version) {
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
    if (walk.Trusted.Version == 0) {
        return {{}, 0, {TProblemId::NoKeyList, {}}};
    }
    const std::string now = PublishedTimeOf(context.World.Clock.Now());
    if (HasExpired(walk.Trusted.Expires, now)) {
        return {{},
                0,
                {TProblemId::KeyListExpired,
                 {std::to_string(walk.Trusted.Version), walk.Trusted.Expires}}};
    }
    return {walk.Trusted.Online, walk.Trusted.Threshold, {}};
}

}  // namespace qb
