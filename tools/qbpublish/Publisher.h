#pragma once

// Builds what the updater consumes: from a source folder holding one folder
// per update type ("dev", "partner", "patch", "install"), the project folder
// of a configuration server: one ZIP package per type, each with its one
// top-level folder named like the type, and the descriptor configinfo.xml
// (with configinfo.xml.sig when signing).
//
// The folder is written so that a server (or a copy of it being uploaded)
// never serves a mix: every file is written under a new name and renamed
// into place, the packages first, the descriptor and its signature last;
// packages the new descriptor no longer names are removed afterwards.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PublishError.h"
#include "TypeSetting.h"
#include "quorbel/descriptor/ConfigInfoXml.h"

namespace qbpublish {

// How the descriptor names the packages.
enum class TUrlStyle {
    Relative,  // "dev.zip", relative to the project folder
    Marker,    // "#QBCONFIGDIR#dev.zip"
};

inline constexpr int kDefaultExpiresDays = 7;
inline constexpr int kMaxExpiresDays = 366;

struct TPublishOptions {
    std::string SourceDir;  // holds the type folders
    std::string OutDir;     // receives the packages and configinfo.xml (created)
    // The publication stamp of every package that TypeDates does not name
    // and that changed (IsPublicationStamp).
    std::string Date;
    // Per type: the stamp of that type's package, published even when its
    // content did not change.
    std::map<std::string, std::string> TypeDates;
    // A type whose content did not change since the release in OutDir keeps
    // that release's stamp, package and deltas (TPublishResult::Kept), as
    // the qbpublish command does; false publishes every type anew.
    bool KeepUnchanged = false;
    TUrlStyle UrlStyle = TUrlStyle::Relative;
    // When set, packages are named BaseUrl + "/" + <type>.zip (a CDN or any
    // other server than the configuration server's project folder).
    std::string BaseUrl;
    // Further sources: each package is also named as <mirror>/<type>.zip.
    std::vector<std::string> Mirrors;
    std::map<std::string, TTypeOptions> Types;  // per-type settings (optional)
    // Per type: the release's waves, or a halt (qb::TRollout::Halted), and
    // the types whose release skips the waves. An unchanged type keeps its
    // earlier rollout and critical mark unless these name it.
    std::map<std::string, qb::TRollout> Rollouts;
    // Beside each delta of zstd patches, a "diffdelta" whose files are each
    // patched by the smaller of both methods (where that is any smaller).
    bool DiffDeltas = true;
    std::set<std::string> Critical;
    // Earlier releases to write delta packages from: the date each was
    // published with and its SOURCE folder as it was given then. Per type
    // (but install) and base, <type>-delta-<date>.zip, unless it would be
    // larger than half the package.
    struct TDeltaBase {
        std::string Date;
        std::string Dir;
    };
    std::vector<TDeltaBase> DeltaBases;
    // PKCS#8 PEM of an Ed25519 key: when set, the descriptor gets a
    // "published" time and configinfo.xml.sig its signature. Each type
    // always names its package's "sha256" and "size".
    std::string SignKeyPem;
    // Further keys: with them configinfo.xml.sigs holds every key's
    // signature, one a line (products that need several read it; those that
    // need one read configinfo.xml.sig, made with SignKeyPem).
    std::vector<std::string> MoreSignKeyPems;
    // A signed descriptor "expires" this many days after Now (1 to 366):
    // products refuse it after that, so that a frozen server or mirror
    // cannot hold them at an old release.
    int ExpiresDays = kDefaultExpiresDays;
    // The "published" time, YYYY-MM-DDTHH:MM:SSZ (UTC); now when empty. A
    // time more than kMaxClockLead ahead of this machine's clock is refused:
    // products would refuse every correct release after it.
    std::string Published;
    // A published time accepted by mistake (too far ahead) that this
    // descriptor supersedes: products that accepted exactly that time take
    // this one once (see README).
    std::string Supersedes;
    // The product's check after an update, named in the descriptor (none
    // when its Program is "").
    qb::TCheckSpec Check;
    // The clock the published time is judged by (tests set it).
    std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
};

inline constexpr std::chrono::minutes kMaxClockLead{5};

// Whether text is a number of days a descriptor may live: the days, or 0.
int ParseExpiresDays(const std::string& text);

// Signs the descriptor in out anew, with a new expiry (days after now), and
// touches nothing else: for a daily job that keeps a release alive.
void Resign(const std::string& outDir, const std::string& signKeyPem,
            const std::vector<std::string>& moreSignKeyPems, int expiresDays,
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Halts types in the release in outDir: nobody new takes them (each gets
// <rollout><halted/></rollout>, and a critical mark ends, as --halt does),
// published anew now (never before the release's own published time, so
// that products take it and the release before can no longer be replayed),
// signed with a new expiry; nothing else changes. EPublishError as Resign,
// and for a type the release does not name.
void Halt(const std::string& outDir, const std::set<std::string>& types,
          const std::string& signKeyPem, const std::vector<std::string>& moreSignKeyPems,
          int expiresDays,
          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether text may stand as a publication stamp: 1 to 32 letters, digits,
// "-", "." or ":".
bool IsPublicationStamp(const std::string& text);

struct TPublishResult {
    // The types published, in the updater's order, separated by blanks.
    std::string Types;
    // Per type in that order, the stamp it carries now: "dev 20261210".
    std::vector<std::string> Dates;
    // The types whose content did not change since the release the output
    // folder held: they keep that release's stamp and package (unless
    // TypeDates names them), so that no product installs them again.
    std::vector<std::string> Kept;
    // What the publisher should look at: content changed under an unchanged
    // date, a follow-up program no longer named, packages removed.
    std::vector<std::string> Warnings;
};

// Publishes every type folder found in SourceDir. Raises EPublishError for a
// folder that is not one of the four types, a source without any type
// folder, a type folder that is empty, a symbolic link in a package (the
// updater never creates links), settings for a type that has no folder, a
// published time too far ahead, or a package that cannot be written.
// Unix permissions and modification times are stored, so follow-up programs
// stay executable.
TPublishResult Publish(const TPublishOptions& options);

// The stamp "YYYYMMDDhhmmss" of the current time (UTC).
std::string CurrentDateStamp();

// The current time as YYYY-MM-DDTHH:MM:SSZ.
std::string CurrentPublishedTime();

}  // namespace qbpublish
