#pragma once

// What the build, or whoever starts an update run, fixes for it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/web/HttpConfig.h"
#include "quorbel/model/ArchivePassword.h"

namespace qb {

// The configuration server root fixed into this build (scheme and host).
std::string DefaultConfigServerRoot();

// The archive passwords fixed into this build (none unless the build names
// them).
TArchivePasswordSource DefaultArchivePasswords();

// The vendor's Ed25519 public keys fixed into this build (base64), none for a
// build of unsigned updates.
std::vector<std::string> DefaultUpdatePublicKeys();

// How many distinct keys of those must have signed a descriptor (1 unless
// the build says more).
int DefaultUpdateThreshold();

// The root keys fixed into this build (base64) and how many of them must
// sign the first key list: a build with them takes its online keys from the
// vendor's key list (KeyList.h) instead of PublicKeys.
std::vector<std::string> DefaultRootKeys();
int DefaultRootThreshold();

// How this build judges the server's TLS certificate (QB_TLS_TRUST: "none",
// "system" or "pin:" and the base64 of the SHA-256 of the server's public
// key), and that key for "pin:".
km::TTlsTrust DefaultTlsTrust();
std::string DefaultPinnedPublicKey();

// The largest package this build downloads without a signed size.
int64_t DefaultMaxPackageBytes();

// The program's version ("1.0.0").
std::string ProgramVersion();

struct TUpdaterSettings {
    // The configuration server root (scheme and host).
    std::string ConfigServerRoot = DefaultConfigServerRoot();
    // The archive passwords (UTF-8, written in the archives' code page when
    // used); none when empty.
    TArchivePasswordSource ArchivePasswords = DefaultArchivePasswords();
    // With keys (base64), only descriptors signed by one of them are
    // accepted, and every package must match the digest the descriptor
    // names; without, signatures and digests are not read at all.
    std::vector<std::string> PublicKeys = DefaultUpdatePublicKeys();
    // How many distinct ones of them must have signed a descriptor: above 1
    // the signatures come from configinfo.xml.sigs (one a line).
    int SignatureThreshold = DefaultUpdateThreshold();
    // With root keys, the keys and threshold above come from the newest key
    // list the product trusts, and a descriptor must name its expiry.
    std::vector<std::string> RootKeys = DefaultRootKeys();
    int RootThreshold = DefaultRootThreshold();
    // How the server's TLS certificate is judged: not at all unless the
    // build says so.
    km::TTlsTrust TlsTrust = DefaultTlsTrust();
    std::string PinnedPublicKey = DefaultPinnedPublicKey();
    // Offline media (MediaDir) whose signed descriptor expired are used while
    // it expired at most this long ago (the administrator's --max-age);
    // never without.
    std::chrono::hours MediaMaxAge{0};
    // A download that receives less than 100 bytes a second for this long
    // fails (the HTTP client's stall limit).
    std::chrono::seconds StallTimeout = km::kDefaultStallTimeout;
    // The first wait before a download that broke off without progress is
    // tried again (then twice, four and eight times as long).
    std::chrono::milliseconds FirstRetryWait = km::THttpConfig().FirstRetryWait;
    // How long the run waits for another update of the product to end
    // (any account that may read the data folder can hold its lock).
    std::chrono::milliseconds LockWait = std::chrono::minutes(15);
    // How long a holder of another account has to end after root's run
    // asked it to stop at the end of the wait (then once more after SIGKILL).
    std::chrono::milliseconds LockGrace = std::chrono::seconds(30);
    // A run that has not ended after this long is stopped, as a stop
    // request does: nothing may hold it for ever.
    std::chrono::seconds RunTimeLimit = std::chrono::hours(4);
    // A package without a signed size may not grow beyond this (nor beyond
    // the free space of the disk it is downloaded to).
    int64_t MaxPackageBytes = DefaultMaxPackageBytes();
    // Sent with every request, so that the vendor sees what runs in the
    // field; qbupdate names itself instead.
    std::string UserAgent = "QbOnlineUpdater/" + ProgramVersion();
    // After the run, its outcome goes into the practice's shared status
    // folder (PracticeStatus.h), for --practice-status on any workstation.
    bool ReportToPractice = true;
};

}  // namespace qb
