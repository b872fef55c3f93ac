/*
 * Keeps one status record per machine and installation in a shared folder beneath the held
 * configuration folder, and reads all of them back. WritePracticeStatus opens that folder and fits
 * its mode to the configuration folder's. It then names the file after this machine and
 * installation and reads the old record there, so a failed run keeps the last success. The new
 * record is written through WriteStatusFolderFile, replacing the old file. ReadPracticeStatus
 * reads only files whose names match the status pattern and skips any it cannot parse.
 */
#include "quorbel/run/PracticeStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <tuple>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/base/TextUtil.h"
#include "common/crypto/Crypto.h"
#include "common/files/DirTree.h"
#include "common/files/FileOps.h"
#include "common/files/FileSystem.h"
#include "common/files/FolderMode.h"
#include "common/files/StagedFile.h"
#include "common/files/UniqueFd.h"
#include "quorbel/integrity/TrustedEntries.h"
#include "quorbel/model/Problem.h"

namespace qb {
namespace {

constexpr const char* kSuffix = ".status";
constexpr size_t kMaxMachines = 1000;

// A plain name of a status file: hex digits and "-", and the suffix.
bool IsStatusFileName(const std::string& name) {
    // The first character outside hex digits and "-" must be where the suffix starts; for
    // "ab-12.status" that is the '.' at index 5, which equals 12 minus 7.
    return name.size() > std::string(kSuffix).size() && name.size() <= 80 &&
           name.ends_with(kSuffix) &&
           name.find_first_not_of("0123456789abcdef-") == name.size() - std::string(kSuffix).size();
}

std::optional<TRunRecord> ReadFile(const km::TDir& folder, const std::string& name) {
    const std::optional<std::string> text = km::ReadFileBeneath(folder, name, kMaxRecordBytes);
    // A file that cannot be read, or whose text does not parse as a record, yields nothing.
    return text ? ReadRunRecord(*text) : std::nullopt;
}

}  // namespace

std::string StatusField(const std::string& text) {
    std::string printable = km::PrintableText(text);
    // A longer field is cut to kMaxStatusField characters and "..." is added, so the result holds
    // at most 303 characters.
    if (printable.size() > kMaxStatusField) {
        printable.resize(kMaxStatusField);
        printable += "...";
    }
    return printable;
}

std::string ThisHostName() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero even when the name is cut; if
    // the call fails, the name is "?".
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("?");
}

std::string ThisMachineId() {
    if (const std::optional<std::string> id = km::ReadWholeFile("/etc/machine-id")) {
        const std::string trimmed = km::Trim(*id);
        // Only a 32-character lowercase hex id is used; otherwise the first 32 of the 64 hex
        // digits of the host name's SHA-256 stand in.
        if (trimmed.size() == 32 &&
            trimmed.find_first_not_of("0123456789abcdef") == std::string::npos) {
            return trimmed;
        }
    }
    return km::Sha256Hex(ThisHostName()).substr(0, 32);
}

TRunRecord RecordOfRun(const TRunReport& report, const std::string& installDir,
                       const std::string& now, const TRunRecord* previous) {
    TRunRecord record;
    record.Host = ThisHostName();
    record.Machine = ThisMachineId();
    record.InstallDir = installDir;
    record.Time = now;
    // The last success is now when the run succeeded; otherwise it is taken from previous, or left
    // empty when there is no previous record.
    record.LastSuccess = RunSucceeded(report)  ? now
                         : previous != nullptr ? previous->LastSuccess
                                               : "";
    record.Report = report;
    return record;
}

int WriteStatusFolderFile(const km::TDir& folder, const std::string& name, const std::string& text,
                          bool replaceExisting) {
    return km::WriteStagedFile(folder.Fd(), name, text, 0644, replaceExisting);
}

bool WritePracticeStatus(const km::TDir& config, const std::string& installDir,
                         const TRunReport& report, const std::string& now) {
    if (!config.Valid()) {
        return false;
    }
    const km::TDir folder = OpenSharedFolder(config, kPracticeStatusFolder, true);
    if (!folder.Valid()) {
        // errno is read right after the open fails, before anything else can change it.
        km::DebugWarning("no practice status written: " + km::SysErrorMessage(errno) + ": " +
                             config.PathOf(kPracticeStatusFolder),
                         "PracticeStatus");
        return false;
    }
    km::FitFolderMode(folder.Fd(), config.Fd());
    // For example, 32 id digits, "-", 8 digest digits and ".status" make 48 characters, inside the
    // 80 that IsStatusFileName accepts.
    const std::string name =
        ThisMachineId() + "-" + km::Sha256Hex(installDir).substr(0, 8) + kSuffix;
    // The old record must be read before it is overwritten; if it is missing or unreadable, the
    // record is built with no previous one.
    const std::optional<TRunRecord> previous = ReadFile(folder, name);
    const std::string text =
        WriteRunRecord(RecordOfRun(report, installDir, now, previous ? &*previous : nullptr));
    // Replacing is allowed so that each run overwrites its own file.
    const int err = WriteStatusFolderFile(folder, name, text, true);
    if (err != 0) {
        km::DebugWarning(
            "no practice status written: " + km::SysErrorMessage(err) + ": " + folder.PathOf(name),
            "PracticeStatus");
        return false;
    }
    return true;
}

std::vector<TRunRecord> ReadPracticeStatus(const km::TDir& config) {
    std::vector<TRunRecord> machines;
    const TSharedFolder found = LookAtSharedFolder(config, kPracticeStatusFolder);
    if (!found.Held.Valid()) {
        // A status folder that is not there gives an empty list.
        return machines;
    }
    std::vector<std::string> names;
    km::ListNames(found.Held.Fd(), names, [](const char* name) { return IsStatusFileName(name); });
    // Names are sorted before the cap so that the same 1000 files are read every time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (machines.size() >= kMaxMachines) {
            break;
        }
        if (std::optional<TRunRecord> status = ReadFile(found.Held, name)) {
            machines.push_back(std::move(*status));
        }
    }
    // The records read are then reordered by host name, and by installation folder within one
    // host.
    std::sort(machines.begin(), machines.end(), [](const TRunRecord& a, const TRunRecord& b) {
        return std::tie(a.Host, a.InstallDir) < std::tie(b.Host, b.InstallDir);
    });
    return machines;
}

}  // namespace qb
