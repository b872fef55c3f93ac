/*
 * Gives the practice one id of 32 lowercase hexadecimal digits, shared by its workstations.
 * KeptPracticeId only reads. Where a configuration folder is held, it reads the id file in the
 * status folder; otherwise it reads the machine's settings. PracticeId reads first, so an id that
 * stands is never replaced. Only when none is found does it make 16 random bytes and write them as
 * a file that is created only where none stands. It then returns whatever id stands after the
 * write, so workstations that race all end up with the first one written. Where no folder can keep
 * it, the id goes into the machine's settings.
 */
#include "quorbel/run/PracticeId.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>

#include "common/base/KmDebug.h"
#include "common/base/SysError.h"
#include "common/files/FileSystem.h"
#include "common/files/FolderMode.h"
#include "quorbel/integrity/TrustedEntries.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/run/PracticeStatus.h"

namespace qb {
namespace {

constexpr const char* kIdFile = "practice.id";
// 32 digits are 16 random bytes, two hexadecimal digits per byte.
constexpr size_t kIdDigits = 32;

std::optional<std::string> ValidId(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    // Only the text before the first newline counts, so the "\n" that KeepIdIn writes after the id
    // is ignored.
    const std::string id = text->substr(0, text->find('\n'));
    // Anything but exactly 32 lowercase digits is no id. A 31-digit text, or one with "A" in place
    // of "a", is rejected.
    if (id.size() != kIdDigits || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    return id;
}

std::string NewId() {
    unsigned char bytes[kIdDigits / 2] = {};
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so it is called again for the rest until all 16
    // bytes are filled.
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        }
    }
    static const char* const kHex = "0123456789abcdef";
    std::string id;
    // The high nibble comes first: byte 0x3f becomes "3" then "f".
    for (unsigned char byte : bytes) {
        id += kHex[byte >> 4];
        id += kHex[byte & 15];
    }
    return id;
}

std::optional<std::string> ReadIdIn(const km::TDir& folder) {
    // At most 256 bytes of the file are read, which is far more than one id and its newline.
    return ValidId(km::ReadFileBeneath(folder, kIdFile, 256));
}

// Keeps id in the status folder unless another workstation was first; the
// id that stands there then.
std::optional<std::string> KeepIdIn(const km::TDir& config, const std::string& id) {
    // The true lets the status folder be made when it is missing. Without a folder, nothing is
    // kept here and the caller falls back to the machine's settings.
    const km::TDir folder = OpenSharedFolder(config, kPracticeStatusFolder, true);
    if (!folder.Valid()) {
        return std::nullopt;
    }
    km::FitFolderMode(folder.Fd(), config.Fd());
    const std::optional<std::string> there = ReadIdIn(folder);
    if (there) {
        return there;
    }
    // The false lets the write only create the file. An EEXIST means a file appeared after the
    // read above found no valid id in it.
    int err = WriteStatusFolderFile(folder, kIdFile, id + "\n", false);
    if (err == EEXIST) {
        // Another workstation was first, or a file holds no id: nobody's id,
        // which goes; then the first one to put its id there wins, as above.
        if (const std::optional<std::string> first = ReadIdIn(folder)) {
            return first;
        }
        // That file holds no valid id, so it is removed and the write is tried once more.
        km::Fs().UnlinkAt(folder.Fd(), kIdFile, 0);
        err = WriteStatusFolderFile(folder, kIdFile, id + "\n", false);
        // An EEXIST now means another workstation wrote in between, which is no failure: the read
        // below returns its id.
        err = err == EEXIST ? 0 : err;
    }
    if (err != 0) {
        km::DebugWarning("the practice's id not kept: " + km::SysErrorMessage(err), "PracticeId");
    }
    // What stands in the file is returned, not id, so a workstation that lost the race takes the
    // winner's id. This returns nothing when no valid id could be written.
    return ReadIdIn(folder);
}

}  // namespace

std::optional<std::string> KeptPracticeId(const TRunContext& context) {
    const km::TDir& config = context.Folders.Config();
    if (config.Valid()) {
        // LookAtSharedFolder is used only to look, so reading makes no folder. With a
        // configuration folder held, the machine's settings are not consulted.
        const TSharedFolder found = LookAtSharedFolder(config, kPracticeStatusFolder);
        return found.Held.Valid() ? ReadIdIn(found.Held) : std::nullopt;
    }
    return ValidId(ReadValue(context.World.Settings, kPracticeIdValue));
}

std::string PracticeId(const TRunContext& context) {
    if (const std::optional<std::string> id = KeptPracticeId(context)) {
        return *id;
    }
    const km::TDir& config = context.Folders.Config();
    if (config.Valid()) {
        if (const std::optional<std::string> id = KeepIdIn(config, NewId())) {
            return *id;
        }
        km::DebugWarning("the practice's id cannot be kept in " +
                             config.PathOf(kPracticeStatusFolder) + ": the machine's is used",
                         "PracticeId");
    }
    // The machine's, where no data folder is, or its id cannot be kept.
    if (const std::optional<std::string> id =
            ValidId(ReadValue(context.World.Settings, kPracticeIdValue))) {
        return *id;
    }
    const std::string id = NewId();
    // The new id is written into the machine's settings so that later runs on this machine read it
    // rather than make another one.
    context.World.Settings.Write(kPracticeIdValue.Name, id);
    return id;
}

}  // namespace qb
