/*
 * Downloads the server's configinfo.xml through the run's fetcher, reads it back under a size cap
 * and parses it. In a signed build it also fetches the .sig beside it and lets CheckDescriptor
 * judge the bytes, signature, keys and publication times. The project's last accepted publication
 * time and a superseded one are kept in the world's settings; they are read on every check and
 * written only when the caller asks to record. Failures come back as a TDescriptor with no Xml, an
 * outcome and a problem. GetConfigInfoXmlData then resolves one type's entry URLs against the
 * server path.
 */
#include "quorbel/DescriptorFetch.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/files/FileSystem.h"
#include "common/files/PathUtil.h"
#include "common/files/UniqueFd.h"
#include "quorbel/DescriptorSignature.h"

namespace qb {
namespace {

// Maps each refusing verdict to its problem id. Accepted gives an empty problem, so this is only
// called once a verdict was refused.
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
        case TDescriptorVerdict::Accepted:
            break;
    }
    return {};
}

// Both the descriptor and its signature are capped at kMaxConfigInfoXmlSize. Received byte counts
// go to the context's progress, and the context's stop function can cut the fetch short.
TFetchResult Fetch(const TRunContext& context, const std::string& url, const std::string& name) {
    return context.World.Fetcher.Fetch(
        url, context.DownloadDir.Dir(), name, context.FetchOptions(kMaxConfigInfoXmlSize),
        [&](int64_t count) { context.Received(count); }, context.ShouldStop);
}

TDescriptor Missing(TOutcome outcome, TProblem problem) {
    TDescriptor descriptor;
    descriptor.Missing = outcome;
    descriptor.Problem = std::move(problem);
    return descriptor;
}

}  // namespace

// Reads the whole file, opened beneath dir, in 64 KiB reads. It returns nullopt when the file
// cannot be opened, a read fails (EINTR is retried) or the content grows past maxBytes. The size
// is checked after each append, so with maxBytes 100 a 100-byte file is returned and a 101-byte
// one is refused.
std::optional<std::string> ReadHeldFile(const km::TDir& dir, const std::string& name,
                                        int64_t maxBytes) {
    const km::TUniqueFd fd(dir.OpenBeneath(name, O_RDONLY | O_NONBLOCK));
    if (!fd.Valid()) {
        return std::nullopt;
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = km::Fs().Read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(n));
        if (static_cast<int64_t>(content.size()) > maxBytes) {
            return std::nullopt;
        }
    }
}

// A stop carries no URL; any other status reports the URL with the fetcher's text.
TProblem FetchProblem(const std::string& url, const TFetchResult& result) {
    if (result.Status == TFetchResult::TStatus::Stopped) {
        return {TProblemId::Stopped, {}};
    }
    return {TProblemId::DownloadFailed, {url, result.Text}};
}

TDescriptor DownloadConfigInfoXml(const TRunContext& context, bool record) {
    // Offline media in an unsigned build are refused before anything is fetched, unless the
    // request allows unsigned media.
    if (!context.Request.MediaDir.empty() && !context.Signed() &&
        !context.Request.AllowUnsignedMedia) {
        return Missing(TOutcome::Refused, {TProblemId::MediaNotSigned, {context.Request.MediaDir}});
    }
    const std::string url = context.ServerPath + "configinfo.xml";
    const std::string name = km::ExtractUrlFileName(url);
    const TFetchResult fetched = Fetch(context, url, name);
    if (fetched.Status != TFetchResult::TStatus::Done) {
        if (fetched.Status == TFetchResult::TStatus::Stopped) {
            return Missing(TOutcome::Stopped, {TProblemId::Stopped, {}});
        }
        return Missing(TOutcome::NoDescriptor,
                       {TProblemId::DescriptorDownloadFailed, {url, fetched.Text}});
    }
    // The file is read back under the name ExtractUrlFileName took from the URL, which is the name
    // the fetch stored it under.
    const std::optional<std::string> bytes =
        ReadHeldFile(context.DownloadDir.Dir(), name, kMaxConfigInfoXmlSize);
    if (!bytes) {
        return Missing(
            TOutcome::NoDescriptor,
            {TProblemId::Message, {"Cannot read " + context.DownloadDir.Dir().PathOf(name)}});
    }
    TDescriptor descriptor;
    // A parse error becomes a NoDescriptor outcome carrying the exception's text.
    try {
        descriptor.Xml = TConfigInfoXml::LoadFromBytes(*bytes);
    } catch (const std::exception& e) {
        return Missing(TOutcome::NoDescriptor, {TProblemId::Message, {e.what()}});
    }
    if (!context.Signed()) {
        return descriptor;
    }
    // A signed build: the descriptor counts only with a valid signature by
    // one of the keys and a publication time not older than the last one.
    const std::string signatureName = name + ".sig";
    const TFetchResult signatureFetch = Fetch(context, url + ".sig", signatureName);
    // Only a stop ends the run here. A failed fetch or an unreadable file leaves the signature
    // empty, and CheckDescriptor decides.
    if (signatureFetch.Status == TFetchResult::TStatus::Stopped) {
        return Missing(TOutcome::Stopped, {TProblemId::Stopped, {}});
    }
    std::optional<std::string> signature;
    if (signatureFetch.Status == TFetchResult::TStatus::Done) {
        signature = ReadHeldFile(context.DownloadDir.Dir(), signatureName, kMaxConfigInfoXmlSize);
    } else {
        km::DebugWarning("no signature for " + url + ": " + signatureFetch.Text, "ConfigUpdater");
    }
    // Both records are kept per project, so projects never share publication times.
    const std::string lastKey = "lastdescriptor." + context.Project;
    const std::string supersededKey = "supersededdescriptor." + context.Project;
    const std::string published = descriptor.Xml->ReadPublished();
    const std::string last = context.World.Settings.Read(lastKey, "");
    const TDescriptorVerdict verdict = CheckDescriptor(
        *bytes, signature, context.Keys, published, last,
        PublishedTimeOf(context.World.Clock.Now()), descriptor.Xml->ReadRootValue("supersedes"),
        context.World.Settings.Read(supersededKey, ""));
    if (verdict != TDescriptorVerdict::Accepted) {
        km::DebugWarning(
            "descriptor " + url + " refused: " + ProblemTextGerman(RefusalProblem(verdict)),
            "ConfigUpdater");
        return Missing(TOutcome::Refused, RefusalProblem(verdict));
    }
    // With record false, as in a media export, the settings stay untouched.
    if (record) {
        // Older than the last one and still accepted: it superseded a wrong
        // time, which is remembered and never taken again.
        if (IsPublishedTime(last) && published < last) {
            context.World.Settings.Write(supersededKey, last);
        }
        context.World.Settings.Write(lastKey, published);
    }
    return descriptor;
}

// Reads the type's entry and resolves its URL, each mirror and each delta URL against the server
// path.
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
