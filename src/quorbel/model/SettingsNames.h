#pragma once

// The names of every value the updater reads or writes in the settings store,
// in one place. Below the settings root (ISettingsStore::Read/Write) the
// values are kept per project and type; below the product's key
// (ISettingsStore::ReadProduct) lie the values its installer and the
// practice's administrator set.

#include <string>

namespace qb {

// The product's installation folder and data folder, as its installer
// recorded them.
inline constexpr const char* kInstallDirValue = "InstallDir";
inline constexpr const char* kDatabaseDirValue = "DatabaseDir";

// The practice's own package source (a web server on the practice's
// network), tried before the vendor's.
inline constexpr const char* kPackageSourceValue = "PackageSource";

// The size bound of the practice's package cache in MiB (0: no cache).
inline constexpr const char* kPackageCacheMaxMbValue = "packagecache.maxmb";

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

// The days a kept version stays at most (a value below the settings root;
// 10 without it).
inline constexpr const char* kKeepPreviousDaysValue = "keepprevious.days";

// The publication time of the last descriptor a signed build accepted.
std::string LastDescriptorRegKey(const std::string& project);

// A wrong publication time that a later descriptor superseded.
std::string SupersededDescriptorRegKey(const std::string& project);

// The newest key list a build with root keys trusts, the base64 of its text
// (none before the first).
std::string KeyListRegKey(const std::string& project);

}  // namespace qb
