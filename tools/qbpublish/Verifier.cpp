/*
 * Checks a project folder, on disk or at an http or https URL, as an updater would find it, and
 * writes each finding as an ok or FAIL line into TVerifyResult. TChecker holds the folder and the
 * result, resolves names inside the folder and downloads absolute URLs into a work folder. Verify
 * first settles the judges, walking the key list chain through CheckKeyLists and falling back to
 * the given keys, then reads and parses configinfo.xml, checks its .sig or .sigs, counts the .sigs
 * signers, checks its expiry and checks every package. Most failures are recorded and the checks
 * go on, so one run lists every finding.
 */
#include "Verifier.h"

#include <filesystem>
#include <optional>

#include "DescriptorModel.h"
#include "PublishError.h"
#include "SignerCheck.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileOps.h"
#include "common/files/WorkDir.h"
#include "common/web/KmWeb.h"
#include "quorbel/integrity/DescriptorSignature.h"
#include "quorbel/integrity/KeyList.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qbpublish {
namespace {

namespace fs = std::filesystem;

bool IsAbsoluteUrl(const std::string& url) {
    // Only these two schemes count as absolute; any other text is taken as a name inside the
    // folder.
    return url.starts_with("http://") || url.starts_with("https://");
}

class TChecker {
  public:
    // The result is held by reference and must outlive the checker.
    TChecker(std::string dir, TVerifyResult& result) : fDir(std::move(dir)), fResult(result) {}

    void Ok(const std::string& text) { fResult.Lines.push_back("ok   " + text); }
    void Fail(const std::string& text) {
        // Nothing sets Ok back to true, so a single failure marks the whole run.
        fResult.Ok = false;
        fResult.Lines.push_back("FAIL " + text);
    }

    // The file a URL names: in the folder (on this machine or on a server),
    // or fetched from elsewhere.
    std::optional<std::string> Fetch(const std::string& url, bool quiet = false) {
        if (!IsAbsoluteUrl(url)) {
            std::string name = url;
            // The prefix is 13 characters long, so the name after it is resolved in the folder
            // like any other.
            if (name.starts_with("#QBCONFIGDIR#")) {
                name = name.substr(13);
            }
            // Names holding ".." or ':' are refused without setting fLastError, so Package reports
            // the text it preset.
            if (name.find("..") != std::string::npos || name.find(':') != std::string::npos) {
                return std::nullopt;
            }
            if (!IsAbsoluteUrl(fDir)) {
                // On disk the path is returned without checking it exists; a missing file shows
                // later, when it is read or sized.
                return (fs::path(fDir) / name).string();
            }
            // For a server folder the joined name is an absolute URL, so the recursion downloads
            // it.
            return Fetch(fDir + (fDir.ends_with("/") ? "" : "/") + name, quiet);
        }
        if (!fWork) {
            // The work folder is made only on the first download, so a local check with local
            // packages makes none.
            fWork.emplace("~qv");
        }
        // The counter keeps each download's name unique: "1.download", "2.download" and so on.
        const std::string file = fWork->Path() + std::to_string(++fFetched) + ".download";
        try {
            km::DownloadFile(url, file, nullptr, nullptr);
            return file;
        } catch (const std::exception& e) {
            // Kept so that quiet callers can put the reason into their own failure line.
            fLastError = e.what();
            if (!quiet) {
                Fail(url + ": " + e.what());
            }
            return std::nullopt;
        }
    }

    // Where the descriptor is read from: the folder's, or the server's copy.
    std::string Where(const std::string& name) const {
        // The same join Fetch uses, without fetching, so messages name what was read.
        return IsAbsoluteUrl(fDir) ? fDir + (fDir.ends_with("/") ? "" : "/") + name
                                   : (fs::path(fDir) / name).string();
    }

    void Package(const std::string& what, const std::string& url, const std::string& sha256,
                 const std::string& size) {
        // Preset so that a name Fetch refuses without an exception still reports a reason.
        fLastError = "not a name in the folder";
        const std::optional<std::string> file = Fetch(url, true);
        if (!file) {
            Fail(what + " " + url + ": cannot be fetched (" + fLastError + ")");
            return;
        }
        std::error_code ec;
        const uintmax_t actualSize = fs::file_size(*file, ec);
        if (ec) {
            Fail(what + " " + url + ": missing (" + ec.message() + ")");
            return;
        }
        const std::optional<std::string> digest = km::Sha256OfFile(*file);
        // The size is compared first, and only where the descriptor gives one; then a missing
        // sha256 fails, then a digest that could not be made ("?") or differs.
        if (!size.empty() && size != std::to_string(actualSize)) {
            Fail(what + " " + url + ": " + std::to_string(actualSize) +
                 " bytes, the descriptor says " + size);
        } else if (sha256.empty()) {
            Fail(what + " " + url + ": the descriptor names no sha256");
        } else if (!digest || *digest != sha256) {
            Fail(what + " " + url + ": sha256 " + digest.value_or("?") + ", the descriptor says " +
                 sha256);
        } else {
            Ok(what + " " + url + " (" + std::to_string(actualSize) + " bytes, sha256 matches)");
        }
    }

  private:
    std::string fDir;
    TVerifyResult& fResult;
    std::optional<km::TWorkDir> fWork;
    int fFetched = 0;
    std::string fLastError;
};

// The fingerprints of the keys that made a signature in the file.
std::string Signers(const std::string& descriptor, const std::optional<std::string>& file,
                    const std::vector<std::string>& keys) {
    // Without a signature file no key is tested and the result is "".
    const std::optional<std::string> text = file ? km::ReadWholeFile(*file) : std::nullopt;
    std::vector<std::string> signers;
    for (const std::string& key : keys) {
        // Each key is tested on its own, so only the keys that actually signed are listed.
        if (text && qb::CountSigningKeys(descriptor, *text, {key}) > 0) {
            signers.push_back(key);
        }
    }
    return Fingerprints(signers);
}

// Walks the key list in the folder as a product would, from the given roots
// (or, without, from version 1's own), and reports each finding; the keys
// and threshold of the newest list reached, or nothing when there is none.
std::optional<qb::TKeyList> CheckKeyLists(TChecker& check, const std::vector<std::string>& roots,
                                          int rootThreshold) {
    // Hands WalkKeyLists each version's text and its signature; only a missing text is marked, and
    // a missing signature is left for the walk to judge.
    const auto fetch = [&](int64_t version) {
        qb::TKeyListFile file;
        const std::string name = qb::KeyListName(version);
        const std::optional<std::string> local = check.Fetch(name, true);
        const std::optional<std::string> text = local ? km::ReadWholeFile(*local) : std::nullopt;
        if (!text) {
            file.State = qb::TKeyListVerdict::Missing;
            return file;
        }
        file.Text = *text;
        const std::optional<std::string> signature = check.Fetch(name + ".sig", true);
        file.Signature = signature ? km::ReadWholeFile(*signature) : std::nullopt;
        return file;
    };
    qb::TKeyList start = qb::PinnedRootList(roots, rootThreshold);
    // Without roots, version 1 must be readable and parse; its own roots and threshold then pin
    // the start of the walk, and when it cannot be read or parsed there is no key list and no
    // finding.
    if (roots.empty()) {
        const qb::TKeyListFile first = fetch(1);
        const std::optional<qb::TKeyList> list = first.State == qb::TKeyListVerdict::Accepted
                                                     ? qb::ParseKeyList(first.Text)
                                                     : std::nullopt;
        if (!list) {
            return std::nullopt;
        }
        start = qb::PinnedRootList(list->Root, list->RootThreshold);
        check.Ok(
            "key list: chain checked from version 1's own roots (give --root to check "
            "against the build's)");
    }
    const qb::TKeyListWalk walk = qb::WalkKeyLists(start, "", fetch);
    // Version 0 means nothing was trusted; where the walk names no refused file, the newest list's
    // name is shown instead.
    if (walk.Refused != qb::TKeyListVerdict::Accepted || walk.Trusted.Version == 0) {
        check.Fail(check.Where(walk.RefusedName.empty() ? qb::KeyListName(0) : walk.RefusedName) +
                   ": refused after version " + std::to_string(walk.Trusted.Version) +
                   " (missing, oversized, malformed, a version down or skipped, or not signed "
                   "by enough roots)");
    }
    // Nothing trusted: JudgesOf falls back to the given keys.
    if (walk.Trusted.Version == 0) {
        return std::nullopt;
    }
    const std::string now = qb::PublishedTimeOf(std::chrono::system_clock::now());
    const std::string line = "key list version " + std::to_string(walk.Trusted.Version) + ": " +
                             std::to_string(walk.Trusted.Threshold) + " of " +
                             std::to_string(walk.Trusted.Online.size()) + " online keys (" +
                             Fingerprints(walk.Trusted.Online) + "), roots " +
                             std::to_string(walk.Trusted.RootThreshold) + " of " +
                             std::to_string(walk.Trusted.Root.size()) + " (" +
                             Fingerprints(walk.Trusted.Root) + "), ";
    // An expired list is reported as a failure but still returned, so its keys still judge the
    // descriptor.
    if (qb::HasExpired(walk.Trusted.Expires, now)) {
        check.Fail(line + "expired at " + walk.Trusted.Expires);
    } else {
        check.Ok(line + "expires " + walk.Trusted.Expires);
    }
    return walk.Trusted;
}

// The keys that judge the descriptor and how many of them must sign it.
struct TJudges {
    std::vector<std::string> Keys;
    int Threshold = 1;
};

// The newest key list's online keys and threshold where the folder holds a
// key list, the given keys otherwise.
TJudges JudgesOf(TChecker& check, const std::vector<std::string>& givenKeys,
                 const std::vector<std::string>& roots, int rootThreshold) {
    // Given keys judge with a threshold of 1 unless a key list replaces both.
    TJudges judges{givenKeys, 1};
    if (const std::optional<qb::TKeyList> list = CheckKeyLists(check, roots, rootThreshold)) {
        judges.Keys = list->Online;
        judges.Threshold = list->Threshold;
    } else if (!roots.empty()) {
        check.Fail("key list: none the given roots lead to");
    }
    return judges;
}

// Checks the signature of the descriptor file (bytes, read as model) that
// signatureFile holds as the updater would, by the judges.
void CheckSignature(TChecker& check, const std::string& file, const std::string& bytes,
                    const std::optional<std::string>& signatureFile, const TJudges& judges,
                    const TDescriptorModel& model) {
    const std::optional<std::string> signature =
        signatureFile ? km::ReadWholeFile(*signatureFile) : std::nullopt;
    // Judged against the current time as a published time, with the descriptor's own supersedes
    // value.
    const qb::TDescriptorVerdict verdict =
        qb::CheckDescriptor(bytes, signature, judges.Keys, model.Published, "",
                            qb::PublishedTimeOf(std::chrono::system_clock::now()), model.Supersedes,
                            "", judges.Threshold);
    switch (verdict) {
        case qb::TDescriptorVerdict::Accepted:
            check.Ok(file + ".sig: signed by " + Signers(bytes, signatureFile, judges.Keys) +
                     ", published " + model.Published);
            break;
        case qb::TDescriptorVerdict::NoSignature:
            check.Fail(file + ".sig: missing or not a signature");
            break;
        case qb::TDescriptorVerdict::BadSignature:
            check.Fail(file + ".sig: not made by a given key over this descriptor");
            break;
        case qb::TDescriptorVerdict::NoPublished:
            check.Fail(file + ": no valid published time");
            break;
        case qb::TDescriptorVerdict::NotYetValid:
            check.Fail(file + ": published " + model.Published + ", after tomorrow");
            break;
        case qb::TDescriptorVerdict::TooFewKeys:
            check.Fail(file + ".sigs: signed by fewer than the " +
                       std::to_string(judges.Threshold) + " keys the key list asks");
            break;
        case qb::TDescriptorVerdict::Expired:
        // These two add no line here; CheckExpiry reports the descriptor's expiry.
        case qb::TDescriptorVerdict::Older:
            break;
    }
}

// How many of the keys signed the descriptor file (bytes) in its .sigs,
// where there is one.
void CheckAllSignatures(TChecker& check, const std::string& file, const std::string& bytes,
                        const std::vector<std::string>& keys) {
    // The .sigs file is looked at whatever the threshold; where there is none this check adds
    // nothing.
    const std::optional<std::string> allFile = check.Fetch("configinfo.xml.sigs", true);
    const std::optional<std::string> all = allFile ? km::ReadWholeFile(*allFile) : std::nullopt;
    if (!all) {
        return;
    }
    const int signers = qb::CountSigningKeys(bytes, *all, keys);
    // A negative count shows as 0; for example "signed by 2 of the 3 given keys", and a count of 0
    // or less fails.
    const std::string line = file + ".sigs: signed by " + std::to_string(std::max(signers, 0)) +
                             " of the " + std::to_string(keys.size()) + " given keys";
    if (signers > 0) {
        check.Ok(line);
    } else {
        check.Fail(line);
    }
}

// The descriptor file's expiry (read as model): products with root keys
// (rooted) refuse one without.
void CheckExpiry(TChecker& check, const std::string& file, const TDescriptorModel& model,
                 bool rooted) {
    const std::string now = qb::PublishedTimeOf(std::chrono::system_clock::now());
    // With root keys given, a missing expiry fails before any date is compared.
    if (rooted && model.Expires.empty()) {
        check.Fail(file + ": names no expiry (products with root keys refuse it)");
    } else if (qb::HasExpired(model.Expires, now)) {
        check.Fail(file + ": expired at " + model.Expires + " (qbpublish resign renews it)");
    } else if (!model.Expires.empty()) {
        check.Ok(file + ": expires " + model.Expires);
    }
}

// Every package, mirror copy and delta the descriptor names.
void CheckPackages(TChecker& check, const TDescriptorModel& model) {
    // Mirrors are held to the entry's own sha256 and size, deltas to their own.
    for (const TPackageEntry& entry : model.Entries) {
        check.Package(entry.Type + " package", entry.Url, entry.Sha256, entry.Size);
        for (const std::string& mirror : entry.Mirrors) {
            check.Package(entry.Type + " mirror", mirror, entry.Sha256, entry.Size);
        }
        for (const TDeltaEntry& delta : entry.Deltas) {
            check.Package(entry.Type + " delta from " + delta.Base, delta.Url, delta.Sha256,
                          delta.Size);
        }
    }
}

}  // namespace

TVerifyResult Verify(const std::string& dir, const std::vector<std::string>& givenKeys,
                     const std::vector<std::string>& roots, int rootThreshold) {
    TVerifyResult result;
    TChecker check(dir, result);
    // Judges come first, so the key list findings lead the report.
    const TJudges judges = JudgesOf(check, givenKeys, roots, rootThreshold);
    const std::string file = check.Where("configinfo.xml");
    // A server's copy is fetched as the updater fetches it; a missing
    // signature is one of the findings, not a failure to fetch.
    const std::optional<std::string> local = check.Fetch("configinfo.xml", true);
    const std::optional<std::string> bytes = local ? km::ReadWholeFile(*local) : std::nullopt;
    if (!bytes) {
        check.Fail(file + ": cannot be read");
        return result;
    }
    const std::optional<std::string> signatureFile =
        check.Fetch(judges.Threshold > 1 ? "configinfo.xml.sigs" : "configinfo.xml.sig", true);
    TDescriptorModel model;
    try {
        model = ReadDescriptorModel(*bytes);
    } catch (const EPublishError& e) {
        check.Fail(file + ": " + e.what());
        return result;
    }
    check.Ok(file + " (" + std::to_string(model.Entries.size()) + " types)");
    if (judges.Keys.empty()) {
        // Without keys the signature is only reported when present, never judged.
        if (signatureFile && km::ReadWholeFile(*signatureFile)) {
            check.Ok(file + ".sig present (not checked: give --key)");
        }
    } else {
        CheckSignature(check, file, *bytes, signatureFile, judges, model);
        CheckAllSignatures(check, file, *bytes, judges.Keys);
    }
    // Only given roots make a missing expiry a failure.
    CheckExpiry(check, file, model, !roots.empty());
    CheckPackages(check, model);
    return result;
}

}  // namespace qbpublish
