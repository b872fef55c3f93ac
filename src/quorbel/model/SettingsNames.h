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

// The publication time of the last descriptor a signed build accepted.
std::string LastDescriptorRegKey(const std::string& project);

// A wrong publication time that a later descriptor superseded.
std::string SupersededDescriptorRegKey(const std::string& project);

}  // namespace qb
