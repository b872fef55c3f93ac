/*
 * Parses the kernel's lock and status lines into typed values; anything off the expected form
 * yields nothing.
 */
#include "quorbel/install/ProcessLines.h"

#include <sys/sysmacros.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"

namespace qb {

std::optional<TFlockLine> ParseFlockLine(std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string number, kind, advisory, mode, taker, file;
    fields >> number >> kind;
    // The second field must be FLOCK; a waiter's line has "->" there.
    if (kind != "FLOCK") {
        return std::nullopt;  // a waiter's line ("->") too
    }
    fields >> advisory >> mode >> taker >> file;
    // The file field is "major:minor:inode" and must split into exactly three parts.
    const std::vector<std::string> device = km::SplitText(file, ':');
    const std::optional<pid_t> pid = km::ParseNumber<pid_t>(taker);
    if (device.size() != 3 || !pid) {
        return std::nullopt;
    }
    // Major and minor are hex and the inode decimal: "08:01:5678" gives makedev(8, 1) and inode
    // 5678.
    const std::optional<unsigned> major = km::ParseNumber<unsigned>(device[0], 16);
    const std::optional<unsigned> minor = km::ParseNumber<unsigned>(device[1], 16);
    const std::optional<ino_t> inode = km::ParseDigits<ino_t>(device[2]);
    if (!major || !minor || !inode) {
        return std::nullopt;
    }
    TFlockLine flock;
    // A pid of 0 or below leaves Taker empty rather than naming a process.
    if (*pid > 0) {
        flock.Taker = pid;
    }
    flock.Device = makedev(*major, *minor);
    flock.Inode = *inode;
    return flock;
}

std::optional<uid_t> ParseRealUidLine(std::string_view line) {
    constexpr std::string_view kKey = "Uid:";
    if (!line.starts_with(kKey)) {
        return std::nullopt;
    }
    std::istringstream fields{std::string(line.substr(kKey.size()))};
    std::string real;
    fields >> real;
    // The real uid is the first number after the key: "Uid:\t1000\t0\t0\t0" gives 1000.
    return km::ParseDigits<uid_t>(real);
}

}  // namespace qb
