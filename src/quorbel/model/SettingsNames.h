#pragma once

// The names of every value the updater reads or writes in the settings store,
// in one place, each value with the scope it is read in declared beside it:
// read it with ReadValue, which alone chooses where to look. The updater's
// own records (the per-type values further down) lie below the settings root
// and are read and written there (ISettingsStore::Read/Write).

#include <string>

namespace qb {

class ISettingsStore;

// Where a value is read.
enum class TValueScope {
    // Below the product's key, in the machine's settings alone: what the
    // practice's administrator decides for every account (a user's own
    // settings never hold back, redirect or slow another account's updates).
    Machine,
    // Below the product's key, the user's value before the machine's: what
    // the product's installer recorded.
    UserThenMachine,
    // Below the settings root, the user's value before the machine's: the
    // updater's own settings.
    SettingsRoot,
};

// A value's name and the scope it is read in.
struct TSettingValue {
    const char* Name;
    TValueScope Scope;

    // The name, as stores key their values by it.
    operator std::string() const { return Name; }
};

// The value in settings as its scope says, "" when it is missing.
std::string ReadValue(ISettingsStore& settings, const TSettingValue& value);

// The product's installation folder and data folder, as its installer
// recorded them.
inline constexpr TSettingValue kInstallDirValue{"InstallDir", TValueScope::UserThenMachine};
inline constexpr TSettingValue kDatabaseDirValue{"DatabaseDir", TValueScope::UserThenMachine};

// The practice's own package source (a web server on the practice's
// network), tried before the vendor's.
inline constexpr TSettingValue kPackageSourceValue{"PackageSource", TValueScope::UserThenMachine};

// Comma-separated types that stay at their recorded release until released
// ("patch,dev").
inline constexpr TSettingValue kHoldTypesValue{"HoldTypes", TValueScope::Machine};

// The practice's channel ("beta"): its descriptor is
// configinfo.<channel>.xml, where the vendor publishes one.
inline constexpr TSettingValue kUpdateChannelValue{"UpdateChannel", TValueScope::Machine};

// The values that delay releases: DeferDays (a release is taken that many
// days after it became due for this practice: after its wave reached it,
// or, without waves, after this machine first saw it; 0 to 365) and
// DeferCritical ("0": critical releases are not deferred).
inline constexpr TSettingValue kDeferDaysValue{"DeferDays", TValueScope::Machine};
inline constexpr TSettingValue kDeferCriticalValue{"DeferCritical", TValueScope::Machine};

// InstallHours ("18-7": from 18:00 to 7:00 local time): unattended runs
// install only then and only check outside.
inline constexpr TSettingValue kInstallHoursValue{"InstallHours", TValueScope::Machine};

// The account root runs the product's check as where root may not run it
// itself (another account could have changed the program) and the
// installation folder belongs to root.
inline constexpr TSettingValue kCheckUserValue{"CheckUser", TValueScope::Machine};

// The proxy every request goes through, the file that holds its
// credentials, and the bandwidth cap in KiB a second.
inline constexpr TSettingValue kProxyValue{"Proxy", TValueScope::Machine};
inline constexpr TSettingValue kProxyCredentialsFileValue{"ProxyCredentialsFile",
                                                          TValueScope::Machine};
inline constexpr TSettingValue kMaxRateKbValue{"MaxRateKB", TValueScope::Machine};

// "0" turns the outcome reports off; every other value, and none, leaves
// them on.
inline constexpr TSettingValue kReportOutcomesValue{"ReportOutcomes", TValueScope::Machine};

// The size bound of the practice's package cache in MiB (0: no cache).
inline constexpr TSettingValue kPackageCacheMaxMbValue{"packagecache.maxmb",
                                                       TValueScope::SettingsRoot};

// The days a kept version stays at most (10 without it).
inline constexpr TSettingValue kKeepPreviousDaysValue{"keepprevious.days",
                                                      TValueScope::SettingsRoot};

// The practice's id (PracticeId.h) where no data folder keeps it, or its
// own cannot be kept there; the program writes it.
inline constexpr TSettingValue kPracticeIdValue{"practiceid", TValueScope::SettingsRoot};

// A type's recorded package date: "lastconfigupdate." + type for the default
// project, "lastconfigupdate." + project + "." + type for any other.
std::string LastConfigUpdateRegKey(const std::string& project, const std::string& type);

// The digests of the packages of a type installed last (a signed build's
// replay history), "installeddigests" + the same ending.
std::string InstalledDigestsRegKey(const std::string& project, const std::string& type);

// A signed package's verified digest until it is installed, "archivedigest"
// + the same ending.
std::string ArchiveDigestRegKey(const std::string& project, const std::string& type);

// A release the product's check failed on and that was taken back: never
// offered again ("rolledback" + the same ending).
std::string RolledBackReleaseRegKey(const std::string& project, const std::string& type);

// When that release was taken back ("rolledbackat" + the same ending): a
// value of its own, so that the ban's value stays the date older versions
// read.
std::string RolledBackAtRegKey(const std::string& project, const std::string& type);

// The release of a type this machine first saw offered and when, for a
// deferral without waves ("firstseen" + the same ending):
// "<date>\t<published time>".
std::string FirstSeenRegKey(const std::string& project, const std::string& type);

// The date and time of the version kept before a type's last release
// ("keptrelease" + the same ending): "<date>\t<published time kept since>".
std::string KeptReleaseRegKey(const std::string& project, const std::string& type);

// The types a run installed whose check has not concluded, with the dates
// recorded before ("pendingcheck." + project): "type=date;..." or, once the
// check failed, "rollback;type=date;...".
std::string PendingCheckRegKey(const std::string& project);

// The publication time of the last descriptor a signed build accepted.
std::string LastDescriptorRegKey(const std::string& project);

// A wrong publication time that a later descriptor superseded.
std::string SupersededDescriptorRegKey(const std::string& project);

// The newest key list a build with root keys trusts, the base64 of its text
// (none before the first).
std::string KeyListRegKey(const std::string& project);

}  // namespace qb
