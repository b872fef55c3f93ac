#include "quorbel/descriptor/DescriptorFetch.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/files/Dir.h"
#include "common/files/FileSystem.h"
#include "common/files/PathUtil.h"
#include "quorbel/descriptor/DescriptorSchema.h"
#include "quorbel/descriptor/KeyListFetch.h"
#include "quorbel/descriptor/SmallFileFetch.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/SettingsNames.h"

namespace qb {
namespace {

TProblem RefusalProblem(TDescriptorVerdict verdict) {
    switch (verdict) {
        case TDescriptorVerdict::NoSignature:
            return {TProblemId::DescriptorNotSigned, {}};
        case TDescriptorVerdict::BadSignature:
            return {TProblemId::DescriptorBadSignature, {}};
        case TDescriptorVerdict::NoPublished:
            return {TProblemId::DescriptorNoPublished, {}};
        case TDescriptorVerdict::Older:
            return {TProblemId::DescriptorOlder, {}};
        case TDescriptorVerdict::NotYetValid:
            return {TProblemId::DescriptorNotYetValid, {}};
        case TDescriptorVerdict::TooFewKeys:
        case TDescriptorVerdict::Expired:
            break;  // their texts name more (below)
        case TDescriptorVerdict::Accepted:
            break;
    }
    return {};
}

TFetchResult Fetch(const TRunContext& context, const std::string& url, const std::string& name) {
    return FetchSmallFile(context, url, name, kMaxConfigInfoXmlSize);
}

TFailure Missing(TTypeResult result, TProblem problem) {
    return {result, std::move(problem)};
}

}  // namespace

TProblem FetchProblem(const std::string& url, const TFetchResult& result) {
    if (result.Status == TFetchResult::TStatus::Stopped) {
        return {TProblemId::Stopped, {}};
    }
    return {TProblemId::DownloadFailed, {url, result.Text}};
}

TDescriptorSource MachineDescriptorSource(const TRunContext& context) {
    return {
        context.Request.MediaDir.empty() ? UpdateChannel(context.World.Settings) : std::string(),
        false};
}

TDescriptor DownloadConfigInfoXml(const TRunContext& context, const TDescriptorSource& source,
                                  bool record) {
    if (!context.Request.MediaDir.empty() && !context.Signed() &&
        !context.Request.AllowUnsignedMedia) {
        return Missing(TTypeResult::Refused,
                       {TProblemId::MediaNotSigned, {context.Request.MediaDir}});
    }
    // The practice's channel has a descriptor of its own where the vendor
    // publishes one; elsewhere the channel gets what everybody gets.
    const std::string name = "configinfo.xml";
    const std::string channel = context.Request.MediaDir.empty() ? source.Channel : std::string();
    std::string url =
        context.ServerPath + (channel.empty() ? name : ChannelDescriptorName(channel));
    TFetchResult fetched = Fetch(context, url, name);
    if (!channel.empty() && fetched.Status == TFetchResult::TStatus::Failed &&
        fetched.HttpStatus == 404) {
        km::DebugLog("no descriptor for the channel " + channel + ": " + url, "ConfigUpdater");
        url = context.ServerPath + name;
        fetched = Fetch(context, url, name);
    }
    if (fetched.Status != TFetchResult::TStatus::Done) {
        if (fetched.Status == TFetchResult::TStatus::Stopped) {
            return Missing(TTypeResult::DescriptorStopped, {TProblemId::Stopped, {}});
        }
        return Missing(TTypeResult::NoDescriptor,
                       {TProblemId::DescriptorDownloadFailed, {url, fetched.Text}});
    }
    const std::optional<std::string> bytes =
        km::ReadFileBeneath(context.DownloadDir.Dir(), name, kMaxConfigInfoXmlSize);
    if (!bytes) {
        return Missing(
            TTypeResult::NoDescriptor,
            {TProblemId::Message, {"Cannot read " + context.DownloadDir.Dir().PathOf(name)}});
    }
    std::unique_ptr<TConfigInfoXml> xml;
    try {
        xml = TConfigInfoXml::LoadFromBytes(*bytes);
    } catch (const std::exception& e) {
        return Missing(TTypeResult::NoDescriptor, {TProblemId::Message, {e.what()}});
    }
    if (!context.Signed()) {
        return xml;
    }
    // A signed build: the descriptor counts only with valid signatures by
    // as many of the keys as the build (or its key list) asks (one: the
    // ".sig" products have always read; more: ".sigs", one a line), a
    // publication time not older than the last one and an expiry not past.
    const TResult<TDescriptorKeys> keyResult = DescriptorKeysOf(context, record);
    if (!keyResult) {
        return keyResult.Failure();
    }
    const TDescriptorKeys& keys = keyResult.Value();
    const int threshold = keys.Threshold;
    const std::string signatureName = name + (threshold > 1 ? ".sigs" : ".sig");
    // Beside the descriptor fetched, under its own name.
    const TFetchResult signatureFetch =
        Fetch(context, url + signatureName.substr(name.size()), signatureName);
    if (signatureFetch.Status == TFetchResult::TStatus::Stopped) {
        return Missing(TTypeResult::DescriptorStopped, {TProblemId::Stopped, {}});
    }
    std::optional<std::string> signature;
    if (signatureFetch.Status == TFetchResult::TStatus::Done) {
        signature =
            km::ReadFileBeneath(context.DownloadDir.Dir(), signatureName, kMaxConfigInfoXmlSize);
    } else {
        km::DebugWarning("no signature for " + url + ": " + signatureFetch.Text, "ConfigUpdater");
    }
    // The machine's descriptor keeps the keys it always had; the practice's
    // channel, where it is another, keeps its own.
    const std::string keySuffix = source.Practice ? ".practice." + source.Channel : "";
    const std::string lastKey = LastDescriptorRegKey(context.Project) + keySuffix;
    const std::string supersededKey = SupersededDescriptorRegKey(context.Project) + keySuffix;
    // The times are read as any value is; one that is not a single text is
    // refused as what the descriptor is (once its signature has spoken),
    // never an error that ends the run.
    std::string badElement;
    const auto rootValue = [&](const std::function<std::string()>& read) {
        try {
            return read();
        } catch (const EDescriptorElement& e) {
            badElement = badElement.empty() ? e.Element() : badElement;
            return std::string();
        }
    };
    const std::string published = rootValue([&] { return xml->ReadPublished(); });
    const std::string supersedes =
        rootValue([&] { return xml->ReadRootValue(kSupersedesElement); });
    const std::string expires = rootValue([&] { return xml->ReadRootValue(kExpiresElement); });
    const std::string last = context.World.Settings.Read(lastKey, "");
    const std::string now = PublishedTimeOf(context.World.Clock.Now());
    TDescriptorVerdict verdict =
        CheckDescriptor(*bytes, signature, keys.Keys, published, last, now, supersedes,
                        context.World.Settings.Read(supersededKey, ""), threshold);
    if (!badElement.empty() &&
        (verdict == TDescriptorVerdict::Accepted || verdict == TDescriptorVerdict::NoPublished)) {
        km::DebugWarning(
            "descriptor " + url + " refused: its element " + badElement + " is not one text",
            "ConfigUpdater");
        return Missing(TTypeResult::Refused, {TProblemId::ElementNotSingleText, {badElement}});
    }
    // Offline media may be older than a server's descriptor may: as old as
    // the administrator allows.
    const std::chrono::hours allowance = context.Request.MediaDir.empty()
                                             ? std::chrono::hours(0)
                                             : context.Request.Settings.MediaMaxAge;
    if (verdict == TDescriptorVerdict::Accepted && HasExpired(expires, now, allowance)) {
        verdict = TDescriptorVerdict::Expired;
    }
    // Root keys came with expiry: a descriptor without one could be frozen.
    if (verdict == TDescriptorVerdict::Accepted && !context.RootKeys.empty() && expires.empty()) {
        verdict = TDescriptorVerdict::Expired;
    }
    if (verdict != TDescriptorVerdict::Accepted) {
        TProblem problem = RefusalProblem(verdict);
        if (verdict == TDescriptorVerdict::TooFewKeys) {
            problem = {TProblemId::DescriptorTooFewKeys,
                       {std::to_string(std::max(
                            0, signature ? CountSigningKeys(*bytes, *signature, keys.Keys) : 0)),
                        std::to_string(threshold)}};
        } else if (verdict == TDescriptorVerdict::Expired) {
            problem = expires.empty() ? TProblem(TProblemId::DescriptorNoExpiry, {})
                                      : TProblem(TProblemId::DescriptorExpired, {expires});
        }
        km::DebugWarning("descriptor " + url + " refused: " + ProblemTextGerman(problem),
                         "ConfigUpdater");
        return Missing(TTypeResult::Refused, problem);
    }
    if (HasExpired(expires, now) && context.Observer != nullptr) {
        context.Observer->ExpiredMediaUsed(expires);
    }
    if (record) {
        // Older than the last one and still accepted: it superseded a wrong
        // time, which is remembered and never taken again.
        if (IsPublishedTime(last) && published < last) {
            context.World.Settings.Write(supersededKey, last);
        }
        context.World.Settings.Write(lastKey, published);
    }
    return xml;
}

TConfigInfoXmlData GetConfigInfoXmlData(const TRunContext& context, const TConfigInfoXml& xml,
                                        const std::string& type) {
    TConfigInfoXmlData result = xml.ReadEntry(type);
    result.Url = ResolveConfigUrl(result.Url, context.ServerPath);
    for (std::string& mirror : result.Mirrors) {
        mirror = ResolveConfigUrl(mirror, context.ServerPath);
    }
    for (TDeltaData& delta : result.Deltas) {
        delta.Url = ResolveConfigUrl(delta.Url, context.ServerPath);
    }
    return result;
}

}  // namespace qb
