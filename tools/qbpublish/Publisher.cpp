/*
 * Builds a release from a source folder that holds one subfolder per update type: each type's full
 * package and its delta packages from earlier releases are written as staged files, described in a
 * descriptor model and, with a signing key, signed with a published and an expiry time. The
 * previous descriptor in the output folder is read first, so that a type whose content and
 * settings did not change can keep its earlier stamp, package and rollout, and so that warnings
 * and stale-file removal can compare against it. PutReleaseInPlace moves packages into place
 * before the descriptor and its signatures, and Publish, Resign and Halt all end through it.
 * Resign and Halt rewrite only the descriptor of a release that is already signed.
 */
#include "Publisher.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>

#include "DeltaWriter.h"
#include "DescriptorModel.h"
#include "PackageWriter.h"
#include "SignerCheck.h"
#include "StagedFile.h"
#include "TypeSetting.h"
#include "common/base/NumberText.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileOps.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/UpdateTypes.h"

namespace qbpublish {
namespace {

namespace fs = std::filesystem;

// Never removed as stale, even when an old descriptor's URL resolves to this name.
constexpr const char* kDescriptorName = "configinfo.xml";
// Prefix of package URLs in the Marker style when no base URL is given, e.g.
// "#QBCONFIGDIR#dev.zip".
constexpr const char* kConfigDirMarker = "#QBCONFIGDIR#";

// The current time (UTC) in a strftime format (a release's date stamp).
std::string UtcNow(const char* format) {
    // gmtime_r is the POSIX reentrant form, so the stamp is UTC whatever the machine's time zone;
    // the 32-byte buffer holds the 14 characters of "%Y%m%d%H%M%S".
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &utc);
    return buffer;
}

// The file in the output folder that a package URL of ours names (relative,
// with the marker, or below a base URL the packages are uploaded to): one of
// the names this publisher writes, "<type>.zip" or "<type>-<...>.zip"; ""
// for any other.
std::string LocalFileOf(const std::string& url) {
    // The cut is at the last "/" or "#", so "a/b/patch-delta-X.zip" and "#QBCONFIGDIR#dev.zip"
    // give "patch-delta-X.zip" and "dev.zip".
    const size_t cut = url.find_last_of("/#");
    const std::string name = cut == std::string::npos ? url : url.substr(cut + 1);
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        const std::string stem = type.Name;
        // The "-" after the stem keeps "devtools.zip" from matching the type "dev": it is neither
        // "dev.zip" nor starts with "dev-", so it gives "" and is never touched.
        if (name.ends_with(".zip") && (name == stem + ".zip" || name.starts_with(stem + "-"))) {
            return name;
        }
    }
    // An empty name tells callers the URL is not one of ours, so StaleFiles and KeptEntry leave it
    // alone.
    return {};
}

// Checks every entry directly in the source folder and returns the type names in kUpdateTypes
// order, not the unspecified directory order, so entries and result lists come out the same on
// every run.
std::vector<std::string> TypeFolders(const TPublishOptions& options) {
    const fs::path root(options.SourceDir);
    if (!fs::is_directory(root)) {
        throw EPublishError("The source folder " + options.SourceDir + " does not exist");
    }
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        // Files, symlinks and unknown names are all refused, so nothing in the source folder is
        // silently left out of a release.
        if (qb::FindUpdateType(name) == nullptr || !entry.is_directory() || entry.is_symlink()) {
            throw EPublishError("\"" + name +
                                "\" is not an update type folder (dev, partner, patch or install)");
        }
        found.push_back(name);
    }
    if (found.empty()) {
        throw EPublishError(
            "The source folder holds no update type folder (dev, partner, patch or install)");
    }
    // Per-type settings for a type with no folder would otherwise be dropped without notice.
    for (const auto& [type, settings] : options.Types) {
        if (std::find(found.begin(), found.end(), type) == found.end()) {
            throw EPublishError("Settings given for \"" + type + "\", which has no folder");
        }
    }
    std::vector<std::string> types;
    for (const qb::TUpdateType& type : qb::kUpdateTypes) {
        if (std::find(found.begin(), found.end(), type.Name) != found.end()) {
            types.emplace_back(type.Name);
        }
    }
    return types;
}

// The published time of a signed descriptor, checked against this
// machine's clock.
std::string PublishedTime(const TPublishOptions& options) {
    // An explicit Published overrides the clock; both must have the fixed width
    // YYYY-MM-DDTHH:MM:SSZ, which makes the string comparisons below order times correctly.
    const std::string published =
        options.Published.empty() ? qb::PublishedTimeOf(options.Now) : options.Published;
    if (!qb::IsPublishedTime(published)) {
        throw EPublishError("The published time must be YYYY-MM-DDTHH:MM:SSZ, not \"" + published +
                            "\"");
    }
    // Up to kMaxClockLead ahead of Now is accepted; anything later is refused.
    const std::string latest = qb::PublishedTimeOf(options.Now + kMaxClockLead);
    if (published > latest) {
        throw EPublishError("The published time " + published +
                            " is ahead of this machine's clock (" +
                            qb::PublishedTimeOf(options.Now) +
                            "): products would refuse every release after it. Check the clock.");
    }
    // The time to supersede must be a valid time strictly after the new published time, e.g.
    // published 10:00:00Z with supersede 09:00:00Z is refused.
    if (!options.Supersedes.empty() &&
        (!qb::IsPublishedTime(options.Supersedes) || options.Supersedes <= published)) {
        throw EPublishError("--supersede takes the wrongly published time, which lies after " +
                            published + ", not \"" + options.Supersedes + "\"");
    }
    return published;
}

// Expiry is counted from now, not from the published time: 7 days give now plus 168 hours.
std::string ExpiryTime(int days, std::chrono::system_clock::time_point now) {
    if (days < 1 || days > kMaxExpiresDays) {
        throw EPublishError("A descriptor lives 1 to " + std::to_string(kMaxExpiresDays) +
                            " days, not " + std::to_string(days));
    }
    return qb::PublishedTimeOf(now + std::chrono::hours(24) * days);
}

std::string PackageUrl(const TPublishOptions& options, const std::string& file) {
    if (!options.BaseUrl.empty()) {
        // Joins with exactly one "/": base "x" or "x/" with "dev.zip" both give "x/dev.zip".
        return options.BaseUrl + (options.BaseUrl.ends_with("/") ? "" : "/") + file;
    }
    // Without a base URL the file name stays relative, with the marker in front only in the Marker
    // style.
    return (options.UrlStyle == TUrlStyle::Marker ? kConfigDirMarker : "") + file;
}

// What the publisher should know before uploading, from the release the
// folder held so far.
void Compare(const TDescriptorModel& before, const TDescriptorModel& after,
             std::vector<std::string>& warnings) {
    // Only types in both releases are compared; new and dropped types raise no warning here.
    for (const TPackageEntry& entry : after.Entries) {
        const TPackageEntry* old = before.Find(entry.Type);
        if (old == nullptr) {
            continue;
        }
        // An old entry without a hash cannot be compared, so it never warns.
        if (old->Date == entry.Date && !old->Sha256.empty() && old->Sha256 != entry.Sha256) {
            warnings.push_back(entry.Type + ": the content changed, but its date " + entry.Date +
                               " did not: products that have the old package call it current");
        }
        if (!old->ToRun.empty() && entry.ToRun.empty()) {
            warnings.push_back(entry.Type + ": the follow-up program " + old->ToRun +
                               " is no longer named (--torun " + entry.Type + "=...)");
        }
    }
}

// The names the old descriptor's packages have in the folder that the new
// one no longer names.
std::set<std::string> StaleFiles(const TDescriptorModel& before, const TDescriptorModel& after) {
    // Names are resolved by LocalFileOf on both sides, so a package URL that changed only in its
    // base URL still counts as the same file.
    std::set<std::string> named;
    const auto collect = [](const TDescriptorModel& model, std::set<std::string>& files) {
        for (const TPackageEntry& entry : model.Entries) {
            files.insert(LocalFileOf(entry.Url));
            for (const TDeltaEntry& delta : entry.Deltas) {
                files.insert(LocalFileOf(delta.Url));
            }
        }
        // Drops the "" that foreign URLs map to, so no file outside our naming is ever removed.
        files.erase(std::string());
    };
    collect(after, named);
    std::set<std::string> old;
    collect(before, old);
    std::set<std::string> stale;
    for (const std::string& file : old) {
        // Stale means named by the old descriptor and not by the new one.
        if (!named.contains(file) && file != kDescriptorName) {
            stale.insert(file);
        }
    }
    return stale;
}

// The package file out holds for entry, when it is still what entry names.
bool StillPublished(const fs::path& out, const TPackageEntry& entry) {
    // Looks at "<type>.zip" in the output folder, not at the entry's URL, and needs a non-empty
    // hash in the entry to match; a missing file or hash never counts as still published.
    const fs::path file = out / (entry.Type + ".zip");
    const std::optional<std::string> digest = km::Sha256OfFile(file.string());
    return digest && !entry.Sha256.empty() && *digest == entry.Sha256;
}

// The entry of an unchanged type: the earlier release's stamp, package and
// deltas, named as the options name packages now.
TPackageEntry KeptEntry(const TPublishOptions& options, const TPackageEntry& old,
                        const TPackageEntry& fresh) {
    // Starts from the fresh entry so mirrors, URL and type settings follow the current options,
    // then takes date, hash and size from the old entry.
    TPackageEntry kept = fresh;
    kept.Date = old.Date;
    kept.Sha256 = old.Sha256;
    kept.Size = old.Size;
    kept.Deltas.clear();
    // Old deltas are kept with their hashes but renamed through PackageUrl, so a changed base URL
    // or URL style applies to them too; deltas whose URL is not ours are dropped.
    for (const TDeltaEntry& delta : old.Deltas) {
        const std::string file = LocalFileOf(delta.Url);
        if (!file.empty()) {
            kept.Deltas.push_back(
                {delta.Base, PackageUrl(options, file), delta.Sha256, delta.Size, delta.Diff});
        }
    }
    return kept;
}

// Accepts 1 to 64 letters, digits, ".", "_" or "-", which keeps path separators out of the delta
// file names built from the date.
bool IsDeltaBaseDate(const std::string& date) {
    return !date.empty() && date.size() <= 64 &&
           date.find_first_not_of(
               "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
               "._-") == std::string::npos;
}

void CheckDeltaBases(const TPublishOptions& options) {
    std::set<std::string> dates;
    for (const TPublishOptions::TDeltaBase& base : options.DeltaBases) {
        // A base dated like the release itself, or a date given twice, would make two deltas share
        // one file name.
        if (!IsDeltaBaseDate(base.Date) || base.Date == options.Date ||
            !dates.insert(base.Date).second) {
            throw EPublishError(
                "--delta-base takes DATE=DIR with the date of an earlier release "
                "(letters, digits, \".\", \"_\", \"-\"), each once, not \"" +
                base.Date + "\"");
        }
        if (!fs::is_directory(base.Dir)) {
            throw EPublishError("The delta base folder " + base.Dir + " does not exist");
        }
    }
}

// The delta packages of type from each earlier release that has the type,
// written staged beside the staged full package.
void AddDeltas(const TPublishOptions& options, const std::string& type, const std::string& password,
               const fs::path& stagedPackage, TPackageEntry& entry,
               std::vector<std::string>& warnings) {
    // The install type never gets deltas.
    if (type == "install") {
        return;  // unpacked anew every time: no installed release to start from
    }
    for (const TPublishOptions::TDeltaBase& base : options.DeltaBases) {
        // A base release without this type gives no delta for it.
        if (!fs::is_directory(fs::path(base.Dir) / type)) {
            continue;
        }
        const std::string file = type + "-delta-" + base.Date + ".zip";
        const std::string diffFile = type + "-diffdelta-" + base.Date + ".zip";
        const auto typeDate = options.TypeDates.find(type);
        // The type's own stamp, from TypeDates if given there, else Date, is compared with the
        // base's date.
        if (base.Date == (typeDate != options.TypeDates.end() ? typeDate->second : options.Date)) {
            continue;  // no delta from a release to itself
        }
        const fs::path staged = Staged(fs::path(options.OutDir) / file);
        const fs::path stagedDiff = Staged(fs::path(options.OutDir) / diffFile);
        // The diff path is empty when DiffDeltas is off, so WriteDelta is asked only for the plain
        // delta.
        const TDeltasWritten written =
            WriteDelta(options.SourceDir, base.Dir, type, base.Date, password, stagedPackage,
                       staged, options.DiffDeltas ? stagedDiff : fs::path());
        for (const std::string& warning : written.Warnings) {
            warnings.push_back(type + ": " + warning);
        }
        // No delta from a base is a warning, not an error: the full package still serves that
        // release.
        if (!written.Plain && !written.Diff) {
            warnings.push_back(type + ": no delta from " + base.Date + ": " + written.Why);
            continue;
        }
        for (const auto& [made, name, diff] :
             {std::tuple(written.Plain, file, false), std::tuple(written.Diff, diffFile, true)}) {
            if (!made) {
                continue;
            }
            const fs::path path = Staged(fs::path(options.OutDir) / name);
            const std::optional<std::string> digest = km::Sha256OfFile(path.string());
            if (!digest) {
                throw EPublishError("Cannot read the delta " + path.string());
            }
            entry.Deltas.push_back({base.Date, PackageUrl(options, name), *digest,
                                    std::to_string(fs::file_size(path)), diff});
        }
    }
}

// The package of type, staged in out with its deltas, and its entry.
TPackageEntry StagePackage(const TPublishOptions& options, const std::string& type,
                           const fs::path& out, std::vector<std::string>& warnings) {
    // A type without its own settings gets default TTypeOptions, including its password.
    const auto settings = options.Types.find(type);
    const TTypeOptions typeOptions =
        settings != options.Types.end() ? settings->second : TTypeOptions();
    const std::string file = type + ".zip";
    const fs::path staged = Staged(out / file);
    WritePackage(options.SourceDir, type, PasswordBytes(typeOptions.Password), staged);
    const std::optional<std::string> digest = km::Sha256OfFile(staged.string());
    std::error_code ec;
    const uintmax_t size = fs::file_size(staged, ec);
    // The package is not listed without both a hash and a size.
    if (!digest || ec) {
        throw EPublishError("Cannot read the package " + staged.string());
    }
    TPackageEntry entry;
    entry.Type = type;
    const auto typeDate = options.TypeDates.find(type);
    entry.Date = typeDate != options.TypeDates.end() ? typeDate->second : options.Date;
    entry.Url = PackageUrl(options, file);
    // Copies each setting through its pointers to members; a setting with no Element is not shown
    // in the descriptor and is skipped.
    for (const TTypeSetting& setting : kTypeSettings) {
        if (setting.Element != nullptr) {
            entry.*setting.Element = typeOptions.*setting.Option;
        }
    }
    entry.Sha256 = *digest;
    entry.Size = std::to_string(size);
    for (const std::string& mirror : options.Mirrors) {
        // Mirrors are joined like the base URL, with exactly one "/".
        entry.Mirrors.push_back(mirror + (mirror.ends_with("/") ? "" : "/") + file);
    }
    AddDeltas(options, type, PasswordBytes(typeOptions.Password), staged, entry, warnings);
    return entry;
}

// Whether the settings the descriptor shows of a type (its follow-up
// program and parameters) are those of the release before.
bool SameTypeSettings(const qb::TConfigInfoXmlData& old, const qb::TConfigInfoXmlData& entry) {
    // Settings that have no descriptor element are ignored, so only what the descriptor shows
    // decides.
    return std::ranges::all_of(kTypeSettings, [&](const TTypeSetting& setting) {
        return setting.Element == nullptr || old.*setting.Element == entry.*setting.Element;
    });
}

// The descriptor of model that out held before, if any.
TDescriptorModel PublishedBefore(const fs::path& out) {
    // A missing or unreadable descriptor gives an empty model: nothing is kept, compared or
    // removed as stale.
    if (const std::optional<std::string> old =
            km::ReadWholeFile((out / kDescriptorName).string())) {
        try {
            return ReadDescriptorModel(*old);
        } catch (const EPublishError&) {
            // Whatever was there is replaced; nothing to compare with.
        }
    }
    return {};
}

// Puts the staged packages, then the descriptor and its signature (made with
// signKeyPem, none when empty) in place: a descriptor never names a package
// that is not there.
void PutReleaseInPlace(const fs::path& out, const TDescriptorModel& model,
                       const std::string& signKeyPem, const std::vector<std::string>& moreKeyPems,
                       const std::set<std::string>& kept) {
    // Kept types are skipped: their packages and deltas already sit in the folder, and nothing was
    // staged for them.
    for (const TPackageEntry& entry : model.Entries) {
        if (kept.contains(entry.Type)) {
            continue;  // its package and deltas stay as they are
        }
        for (const TDeltaEntry& delta : entry.Deltas) {
            // Deltas and the full package go into place before the descriptor is written, so a
            // descriptor never names a missing file.
            PutInPlace(out / LocalFileOf(delta.Url));
        }
        PutInPlace(out / (entry.Type + ".zip"));
    }
    const std::string descriptor = DescriptorXml(model);
    const fs::path signature = out / (std::string(kDescriptorName) + ".sig");
    const fs::path signatures = out / (std::string(kDescriptorName) + ".sigs");
    WriteStaged(out / kDescriptorName, descriptor);
    // The ".sigs" file exists only with more than one key.
    const bool several = !signKeyPem.empty() && !moreKeyPems.empty();
    if (!signKeyPem.empty()) {
        try {
            // Over the exact bytes the server will send; the first key's
            // alone where products of one key look, every key's beside it.
            std::vector<std::string> pems{signKeyPem};
            pems.insert(pems.end(), moreKeyPems.begin(), moreKeyPems.end());
            std::string all;
            for (const std::string& pem : pems) {
                all += km::EncodeBase64(km::TEd25519Key::FromPem(pem).Sign(descriptor)) + "\n";
                // After the first key, all holds only its line, so ".sig" gets that single base64
                // line; later keys add one line each for ".sigs".
                if (&pem == &pems.front()) {
                    WriteStaged(signature, all);
                }
            }
            if (several) {
                WriteStaged(signatures, all);
            }
        } catch (const km::Exception& e) {
            // Key parsing and signing failures reach the caller as EPublishError.
            throw EPublishError(e.what());
        }
    }
    // The descriptor goes into place first, then its signature.
    PutInPlace(out / kDescriptorName);
    if (!signKeyPem.empty()) {
        PutInPlace(signature);
    } else {
        fs::remove(signature);  // it would sign another text
    }
    if (several) {
        PutInPlace(signatures);
    } else {
        fs::remove(signatures);
    }
}

// The main key comes first, then the others in the given order.
std::vector<std::string> AllKeys(const std::string& first, const std::vector<std::string>& more) {
    std::vector<std::string> pems{first};
    pems.insert(pems.end(), more.begin(), more.end());
    return pems;
}

// The signed release in outDir, checked for being signed again by the keys.
TDescriptorModel SignedRelease(const std::string& outDir, const std::string& signKeyPem,
                               const std::vector<std::string>& moreSignKeyPems) {
    const std::optional<std::string> bytes =
        km::ReadWholeFile((fs::path(outDir) / kDescriptorName).string());
    if (!bytes) {
        throw EPublishError("No descriptor to sign in " + outDir);
    }
    // A release counts as signed only when its descriptor has a published time.
    TDescriptorModel model = ReadDescriptorModel(*bytes);
    if (model.Published.empty()) {
        throw EPublishError(outDir + " holds an unsigned release; publish it with --sign-key");
    }
    if (signKeyPem.empty()) {
        throw EPublishError("signing needs --sign-key");
    }
    // Keys are checked against the output folder before anything is rewritten.
    CheckSigningKeys(outDir, AllKeys(signKeyPem, moreSignKeyPems));
    return model;
}

void CheckStamps(const TPublishOptions& options) {
    // The stamp rule is shared by the release date and each per-type date; the message names which
    // one failed.
    const auto check = [](const std::string& stamp, const std::string& what) {
        if (!IsPublicationStamp(stamp)) {
            throw EPublishError("The publication stamp" + what +
                                " must be 1 to 32 letters, digits, \"-\", \".\" or \":\", not \"" +
                                stamp + "\"");
        }
    };
    check(options.Date, "");
    for (const auto& [type, stamp] : options.TypeDates) {
        // A per-type date for an unknown type is refused rather than ignored.
        if (qb::FindUpdateType(type) == nullptr) {
            throw EPublishError("\"" + type +
                                "\" is not an update type (dev, partner, patch or install)");
        }
        check(stamp, " of " + type);
    }
}

}  // namespace

bool IsPublicationStamp(const std::string& text) {
    // Accepts 1 to 32 letters, digits, "-", "." or ":"; the 14 digits of CurrentDateStamp fit.
    return !text.empty() && text.size() <= 32 &&
           text.find_first_not_of(
               "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
               "-.:") == std::string::npos;
}

TPublishResult Publish(const TPublishOptions& options) {
    // All input checks, and the key check when signing, come before the output folder is created
    // or touched.
    CheckStamps(options);
    const std::vector<std::string> types = TypeFolders(options);
    CheckDeltaBases(options);
    const bool sign = !options.SignKeyPem.empty();
    if (sign) {
        CheckSigningKeys(options.OutDir, AllKeys(options.SignKeyPem, options.MoreSignKeyPems));
    }
    TDescriptorModel model;
    model.Check = options.Check;
    if (sign) {
        model.Published = PublishedTime(options);
        model.Supersedes = options.Supersedes;
        // Only a signed release carries published, superseded and expiry times.
        model.Expires = ExpiryTime(options.ExpiresDays, options.Now);
    } else if (!options.Supersedes.empty()) {
        throw EPublishError("--supersede needs --sign-key");
    }
    const fs::path out(options.OutDir);
    fs::create_directories(out);
    // Read before any staging, so it reflects the folder as the last publish left it.
    const TDescriptorModel before = PublishedBefore(out);
    TPublishResult result;
    std::set<std::string> kept;
    for (const std::string& type : types) {
        // Every type is staged first, even one that turns out unchanged; its staged files are then
        // deleted.
        TPackageEntry entry = StagePackage(options, type, out, result.Warnings);
        const TPackageEntry* old = before.Find(type);
        // The same files, program and parameters as the release before: the
        // products that have it must not install it again.
        if (options.KeepUnchanged && old != nullptr && !options.TypeDates.contains(type) &&
            SamePackageContent(Staged(out / (type + ".zip")), out / (type + ".zip")) &&
            SameTypeSettings(*old, entry) && StillPublished(out, *old)) {
            for (const TDeltaEntry& delta : entry.Deltas) {
                fs::remove(Staged(out / LocalFileOf(delta.Url)));
            }
            fs::remove(Staged(out / (type + ".zip")));
            entry = KeptEntry(options, *old, entry);
            kept.insert(type);
            result.Kept.push_back(type);
        }
        // Freshly built packages start with no rollout and no critical mark; kept ones carry over
        // the old entry's.
        if (!kept.contains(type)) {
            entry.Rollout = {};
            entry.Critical = false;
        } else {
            entry.Rollout = old->Rollout;
            entry.Critical = old->Critical;
        }
        // A given rollout replaces whatever the entry had, kept or not.
        if (const auto rollout = options.Rollouts.find(type); rollout != options.Rollouts.end()) {
            entry.Rollout = rollout->second;
        }
        // A halt ends a critical mark, unless given again.
        if (const auto rollout = options.Rollouts.find(type);
            rollout != options.Rollouts.end() && rollout->second.Halted) {
            entry.Critical = false;
        }
        // The critical mark is set again if asked for, even after a halt cleared it.
        entry.Critical = entry.Critical || options.Critical.contains(type);
        result.Dates.push_back(type + " " + entry.Date);
        model.Entries.push_back(std::move(entry));
        // Types are space-separated in order, e.g. "dev patch".
        result.Types += (result.Types.empty() ? "" : " ") + type;
    }
    // Runs after the keep decisions, so kept entries, with their old date and hash, never warn
    // about changed content.
    Compare(before, model, result.Warnings);
    PutReleaseInPlace(out, model, options.SignKeyPem, options.MoreSignKeyPems, kept);
    // Stale files go only after the new descriptor is in place, and a file that could not be
    // removed gives no warning.
    for (const std::string& stale : StaleFiles(before, model)) {
        std::error_code ec;
        if (fs::remove(out / stale, ec)) {
            result.Warnings.push_back("removed " + stale + ", which the release no longer names");
        }
    }
    return result;
}

int ParseExpiresDays(const std::string& text) {
    // Text longer than 3 characters, or outside 1 to kMaxExpiresDays, gives 0, which ExpiryTime
    // then refuses; "0007" gives 0 by its length.
    return text.size() > 3 ? 0 : km::ParseDigitsIn<int>(text, 1, kMaxExpiresDays).value_or(0);
}

void Resign(const std::string& outDir, const std::string& signKeyPem,
            const std::vector<std::string>& moreSignKeyPems, int expiresDays,
            std::chrono::system_clock::time_point now) {
    const fs::path out(outDir);
    // The published time stays as it was; only the expiry moves.
    TDescriptorModel model = SignedRelease(outDir, signKeyPem, moreSignKeyPems);
    model.Expires = ExpiryTime(expiresDays, now);
    // Every package stays as it is: only the descriptor and its signatures
    // are written.
    std::set<std::string> all;
    for (const TPackageEntry& entry : model.Entries) {
        all.insert(entry.Type);
    }
    // Every type is marked kept, so no package is moved and only descriptor and signatures change.
    PutReleaseInPlace(out, model, signKeyPem, moreSignKeyPems, all);
}

void Halt(const std::string& outDir, const std::set<std::string>& types,
          const std::string& signKeyPem, const std::vector<std::string>& moreSignKeyPems,
          int expiresDays, std::chrono::system_clock::time_point now) {
    // Each halted entry gets a present, halted rollout and loses its critical mark.
    TDescriptorModel model = SignedRelease(outDir, signKeyPem, moreSignKeyPems);
    std::set<std::string> all;
    for (TPackageEntry& entry : model.Entries) {
        all.insert(entry.Type);
        if (types.contains(entry.Type)) {
            entry.Rollout = {};
            entry.Rollout.Present = true;
            entry.Rollout.Halted = true;
            entry.Critical = false;
        }
    }
    // Checked before anything is written, so a wrong type leaves the release untouched.
    for (const std::string& type : types) {
        if (!all.contains(type)) {
            throw EPublishError("The release in " + outDir + " has no " + type + " to halt");
        }
    }
    const std::optional<std::chrono::sys_seconds> before = qb::ParsePublishedTime(model.Published);
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // The new published time is always after the old one: old 12:00:05 with now 12:00:03 gives
    // 12:00:06; an unparseable old time gives now.
    model.Published = qb::PublishedTimeOf(
        before && *before >= seconds ? *before + std::chrono::seconds(1) : seconds);
    model.Expires = ExpiryTime(expiresDays, now);
    PutReleaseInPlace(fs::path(outDir), model, signKeyPem, moreSignKeyPems, all);
}

std::string CurrentDateStamp() {
    // Gives 14 digits, year through second, in UTC.
    return UtcNow("%Y%m%d%H%M%S");
}

std::string CurrentPublishedTime() {
    return qb::PublishedTimeOf(std::chrono::system_clock::now());
}

}  // namespace qbpublish
