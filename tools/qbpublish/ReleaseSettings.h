#pragma once

// The settings of a product's releases that stay from one publish to the
// next: follow-up programs and their parameters, archive passwords, the
// base URL of the packages, further sources, the URL style and the signing
// key's file. Kept in a small file of the vendor's (--settings FILE, mode
// 0600: it may hold passwords), never in the folder that is uploaded:
//
//   # qbpublish release settings
//   torun.install = setup.sh
//   runparams.install = --quiet
//   password.patch = SECRET
//   base-url = https://cdn.example/quorbel
//   mirror = https://mirror.example/quorbel
//   marker = no
//   sign-key = /media/safe/vendor-2026.pem
//   sign-key = /media/safe/second-2026.pem
//   delta-base = 20261201=/srv/releases/20261201
//   health-check = bin/quorbel --self-test
//   health-timeout = 60
//
// What the command line gives overrides the file, and the file is written
// back with the result, so a setting given once stays until changed. An
// empty value removes it: --torun install=, --base-url "", --sign-key "";
// --mirror "" and --delta-base "" remove every mirror and delta base, and
// any other --mirror or --delta-base replaces the list kept. Paths (the key,
// the delta bases' folders) are kept absolute, so that the file means the
// same from any folder.

#include <map>
#include <string>
#include <vector>

#include "quorbel/descriptor/ConfigInfoXml.h"

namespace qbpublish {

struct TReleaseSettings {
    // Each type setting's values (kTypeSettings) by its name, then by type.
    std::map<std::string, std::map<std::string, std::string>> PerType;
    std::string BaseUrl;
    std::vector<std::string> Mirrors;
    bool Marker = false;
    // The signing keys' files: the first signs configinfo.xml.sig, every one
    // configinfo.xml.sigs (for products that need more than one signature).
    std::vector<std::string> SignKeys;
    // "DATE=DIR" each, as --delta-base takes them.
    std::vector<std::string> DeltaBases;
    // The product's check after an update, "PROGRAM [PARAMS]" as
    // --health-check takes it ("" for none), and its time limit in seconds
    // (0: the product's default).
    std::string HealthCheck;
    int HealthTimeout = 0;
};

// The settings in file; empty ones when it does not exist. Raises
// EPublishError for a line it does not understand.
TReleaseSettings LoadReleaseSettings(const std::string& file);

// The seconds of a health-timeout value: 0 for "", -1 for anything but 1
// to the product's longest check.
int ParseHealthTimeout(const std::string& text);

// The product's check that settings name (none for an empty HealthCheck);
// raises EPublishError for a program outside the installation folder.
qb::TCheckSpec HealthCheckOf(const TReleaseSettings& settings);

// Writes settings to file (mode 0600, replaced in one step).
void SaveReleaseSettings(const std::string& file, const TReleaseSettings& settings);

}  // namespace qbpublish
