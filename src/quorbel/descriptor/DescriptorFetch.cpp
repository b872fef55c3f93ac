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

constexpr const char* kDescriptorName = "configinfo.xml";

TFailure Missing(TTypeResult result, TProblem problem) {
    return {result, std::move(problem)};
}

// A descriptor fetched: the URL it came from, its bytes and what they say.
struct TFetchedDescriptor {
    std::string Url;
    std::string Bytes;
    std::unique_ptr<TConfigInfoXml> Xml;
};

// Where the publication times accepted from a source are kept, and the last
// one accepted.
struct TPublishedRecord {
    std::string LastKey;
    std::string SupersededKey;
    std::string Last;
};

// The descriptor's times. Each is read as any value is; one that is not a
// single text is refused as what the descriptor is (once its signature has
// spoken), never an error that ends the run.
struct TDescriptorTimes {
    std::string Published;
    std::string Supersedes;
    std::string Expires;
    // The first element that is not one text.
    std::string BadElement;
};

// Offline media are read unsigned only where the administrator allows it.
TResult<TDone> MediaMayBeRead(const TRunContext& context) {
    if (!context.Request.MediaDir.empty() && !context.Signed() &&
        !context.Request.AllowUnsignedMedia) {
        return Missing(TTypeResult::Refused,
                       {TProblemId::MediaNotSigned, {context.Request.MediaDir}});
    }
    return TDone{};
}

// The channel whose descriptor is asked for: none on media.
std::string ChannelOf(const TRunContext& context, const TDescriptorSource& source) {
    return context.Request.MediaDir.empty() ? source.Channel : std::string();
}

// Downloads the channel's descriptor, or the common one; the URL it came
// from. The practice's channel has a descriptor of its own where the vendor
// publishes one; elsewhere the channel gets what everybody gets.
TResult<std::string> DownloadDescriptor(const TRunContext& context, const std::string& channel) {
    const std::string name = kDescriptorName;
    std::string url =
        context.ServerPath + (channel.empty() ? name : ChannelDescriptorName(channel));
    TFetchResult fetched = FetchSmallFile(context, url, name, kMaxConfigInfoXmlSize);
    if (!channel.empty() && fetched.Status == TFetchResult::TStatus::Failed &&
        fetched.HttpStatus == 404) {
        km::DebugLog("no descriptor for the channel " + channel + ": " + url, "ConfigUpdater");
        url = context.ServerPath + name;
        fetched = FetchSmallFile(context, url, name, kMaxConfigInfoXmlSize);
    }
    if (fetched.Status == TFetchResult::TStatus::Stopped) {
        return Missing(TTypeResult::DescriptorStopped, {TProblemId::Stopped, {}});
    }
    if (fetched.Status != TFetchResult::TStatus::Done) {
        return Missing(TTypeResult::NoDescriptor,
                       {TProblemId::DescriptorDownloadFailed, {url, fetched.Text}});
    }
    return url;
}

// The descriptor downloaded from url, read and parsed.
TResult<TFetchedDescriptor> ReadDescriptor(const TRunContext& context, std::string url) {
    std::optional<std::string> bytes =
        km::ReadFileBeneath(context.DownloadDir.Dir(), kDescriptorName, kMaxConfigInfoXmlSize);
    if (!bytes) {
        return Missing(TTypeResult::NoDescriptor,
                       {TProblemId::Message,
                        {"Cannot read " + context.DownloadDir.Dir().PathOf(kDescriptorName)}});
    }
    std::unique_ptr<TConfigInfoXml> xml;
    try {
        xml = TConfigInfoXml::LoadFromBytes(*bytes);
    } catch (const std::exception& e) {
        return Missing(TTypeResult::NoDescriptor, {TProblemId::Message, {e.what()}});
    }
    return TFetchedDescriptor{std::move(url), std::move(*bytes), std::move(xml)};
}

TResult<TFetchedDescriptor> FetchDescriptor(const TRunContext& context,
                                            const std::string& channel) {
    TResult<std::string> url = DownloadDescriptor(context, channel);
    if (!url) {
        return url.Failure();
    }
    return ReadDescriptor(context, std::move(url.Value()));
}

// The descriptor's signatures, beside it under its own name: ".sig" for one
// key (what products have always read), ".sigs" for more, one a line.
// Nothing where there are none; fails only for a stop.
TResult<std::optional<std::string>> FetchSignature(const TRunContext& context,
                                                   const std::string& url, int threshold) {
    const std::string suffix = threshold > 1 ? ".sigs" : ".sig";
    const std::string name = kDescriptorName + suffix;
    const TFetchResult fetched = FetchSmallFile(context, url + suffix, name, kMaxConfigInfoXmlSize);
    if (fetched.Status == TFetchResult::TStatus::Stopped) {
        return Missing(TTypeResult::DescriptorStopped, {TProblemId::Stopped, {}});
    }
    if (fetched.Status != TFetchResult::TStatus::Done) {
        km::DebugWarning("no signature for " + url + ": " + fetched.Text, "ConfigUpdater");
        return std::optional<std::string>();
    }
    return km::ReadFileBeneath(context.DownloadDir.Dir(), name, kMaxConfigInfoXmlSize);
}

// The machine's descriptor keeps the keys it always had; the practice's
// channel, where it is another, keeps its own.
TPublishedRecord PublishedRecordOf(const TRunContext& context, const TDescriptorSource& source) {
    const std::string suffix = source.Practice ? ".practice." + source.Channel : "";
    TPublishedRecord recorded{LastDescriptorRegKey(context.Project) + suffix,
                              SupersededDescriptorRegKey(context.Project) + suffix, ""};
    recorded.Last = context.World.Settings.Read(recorded.LastKey, "");
    return recorded;
}

TDescriptorTimes TimesOf(const TConfigInfoXml& xml) {
    TDescriptorTimes times;
    const auto read = [&times](const std::function<std::string()>& value) {
        try {
            return value();
        } catch (const EDescriptorElement& e) {
            times.BadElement = times.BadElement.empty() ? e.Element() : times.BadElement;
            return std::string();
        }
    };
    times.Published = read([&] { return xml.ReadPublished(); });
    times.Supersedes = read([&] { return xml.ReadRootValue(kSupersedesElement); });
    times.Expires = read([&] { return xml.ReadRootValue(kExpiresElement); });
    return times;
}

// An accepted descriptor past its expiry is refused as expired; offline
// media may be older than a server's descriptor may: as old as the
// administrator allows. Root keys came with expiry: a descriptor without
// one could be frozen.
TDescriptorVerdict WithExpiry(const TRunContext& context, TDescriptorVerdict verdict,
                              const std::string& expires, const std::string& now) {
    const std::chrono::hours allowance = context.Request.MediaDir.empty()
                                             ? std::chrono::hours(0)
                                             : context.Request.Settings.MediaMaxAge;
    if (verdict == TDescriptorVerdict::Accepted && HasExpired(expires, now, allowance)) {
        return TDescriptorVerdict::Expired;
    }
    if (verdict == TDescriptorVerdict::Accepted && !context.RootKeys.empty() && expires.empty()) {
        return TDescriptorVerdict::Expired;
    }
    return verdict;
}

TProblem RefusalProblem(TDescriptorVerdict verdict, const TFetchedDescriptor& descriptor,
                        const std::optional<std::string>& signature, const TDescriptorKeys& keys,
                        const std::string& expires) {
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
            return {
                TProblemId::DescriptorTooFewKeys,
                {std::to_string(std::max(
                     0, signature ? CountSigningKeys(descriptor.Bytes, *signature, keys.Keys) : 0)),
                 std::to_string(keys.Threshold)}};
        case TDescriptorVerdict::Expired:
            return expires.empty() ? TProblem(TProblemId::DescriptorNoExpiry, {})
                                   : TProblem(TProblemId::DescriptorExpired, {expires});
        case TDescriptorVerdict::Accepted:
            break;
    }
    return {};
}

// The descriptor counts only with valid signatures by as many of the keys
// as asked, a publication time not older than the last one accepted and an
// expiry not past. Its publication time, when it counts.
TResult<std::string> CheckSignature(const TRunContext& context,
                                    const TFetchedDescriptor& descriptor,
                                    const std::optional<std::string>& signature,
                                    const TDescriptorKeys& keys, const TPublishedRecord& recorded) {
    const TDescriptorTimes times = TimesOf(*descriptor.Xml);
    const std::string now = PublishedTimeOf(context.World.Clock.Now());
    TDescriptorVerdict verdict = CheckDescriptor(
        descriptor.Bytes, signature, keys.Keys, times.Published, recorded.Last, now,
        times.Supersedes, context.World.Settings.Read(recorded.SupersededKey, ""), keys.Threshold);
    if (!times.BadElement.empty() &&
        (verdict == TDescriptorVerdict::Accepted || verdict == TDescriptorVerdict::NoPublished)) {
        km::DebugWarning("descriptor " + descriptor.Url + " refused: its element " +
                             times.BadElement + " is not one text",
                         "ConfigUpdater");
        return Missing(TTypeResult::Refused,
                       {TProblemId::ElementNotSingleText, {times.BadElement}});
    }
    verdict = WithExpiry(context, verdict, times.Expires, now);
    if (verdict != TDescriptorVerdict::Accepted) {
        const TProblem problem =
            RefusalProblem(verdict, descriptor, signature, keys, times.Expires);
        km::DebugWarning("descriptor " + descriptor.Url + " refused: " + ProblemTextGerman(problem),
                         "ConfigUpdater");
        return Missing(TTypeResult::Refused, problem);
    }
    if (HasExpired(times.Expires, now) && context.Observer != nullptr) {
        context.Observer->ExpiredMediaUsed(times.Expires);
    }
    return times.Published;
}

// Records the publication time accepted. One older than the last one and
// still accepted superseded a wrong time, which is remembered and never
// taken again.
void RecordPublished(const TRunContext& context, const TPublishedRecord& recorded,
                     const std::string& published) {
    if (IsPublishedTime(recorded.Last) && published < recorded.Last) {
        context.World.Settings.Write(recorded.SupersededKey, recorded.Last);
    }
    context.World.Settings.Write(recorded.LastKey, published);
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
    if (const TResult<TDone> media = MediaMayBeRead(context); !media) {
        return media.Failure();
    }
    TResult<TFetchedDescriptor> fetched = FetchDescriptor(context, ChannelOf(context, source));
    if (!fetched) {
        return fetched.Failure();
    }
    if (!context.Signed()) {
        return std::move(fetched->Xml);
    }
    const TResult<TDescriptorKeys> keys = DescriptorKeysOf(context, record);
    if (!keys) {
        return keys.Failure();
    }
    const TResult<std::optional<std::string>> signature =
        FetchSignature(context, fetched->Url, keys->Threshold);
    if (!signature) {
        return signature.Failure();
    }
    const TPublishedRecord recorded = PublishedRecordOf(context, source);
    const TResult<std::string> published =
        CheckSignature(context, fetched.Value(), signature.Value(), keys.Value(), recorded);
    if (!published) {
        return published.Failure();
    }
    if (record) {
        RecordPublished(context, recorded, published.Value());
    }
    return std::move(fetched->Xml);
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
