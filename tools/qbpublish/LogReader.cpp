/*
 * Reads an access log from where an earlier run stopped. The file's device and inode, plus a
 * digest of its first bytes, decide whether a known position still applies. It then reads 1 MiB
 * blocks with pread and hands each newline-terminated line to the callback. A partial line is
 * carried from one block to the next, and a line longer than 64 KiB is skipped whole. The returned
 * position stops at the last newline and records a new head digest for the next run.
 */
#include "LogReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "PublishError.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"

namespace qbpublish {
namespace {

// How much of a log is read at once, and how much of its start identifies it.
constexpr size_t kBlockBytes = 1 << 20;
constexpr int64_t kHeadBytes = 256;
// A line longer than this is no line of a log this reads: skipped.
constexpr size_t kMaxLineBytes = 64 * 1024;

std::string HeadDigest(int fd, int64_t bytes) {
    std::string head(static_cast<size_t>(bytes), '\0');
    // A short read, or an error, gives an empty digest rather than one of fewer bytes.
    if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        return {};
    }
    return km::Sha256Hex(head);
}

}  // namespace

TLogPosition ReadNewLines(const std::string& path, const std::vector<TLogPosition>& known,
                          const std::function<void(std::string_view)>& onLine) {
    const km::TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
        throw EPublishError("Cannot read the log " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw EPublishError("The log " + path + " is not a file");
    }
    TLogPosition position;
    position.Device = st.st_dev;
    position.Inode = st.st_ino;
    // Every known position is tried, and the last one that matches wins. Offset within the size
    // rules out a shortened file, and the head digest rules out a file emptied and refilled past
    // the old size.
    for (const TLogPosition& old : known) {
        // The same file, not shorter, with the same start: continued.
        if (old.Device == position.Device && old.Inode == position.Inode &&
            old.Offset <= st.st_size && old.HeadBytes <= st.st_size &&
            HeadDigest(fd.Get(), old.HeadBytes) == old.Head) {
            position = old;
        }
    }
    std::vector<char> block(kBlockBytes);
    std::string carry;  // a line begun in the block before
    bool skipping = false;
    int64_t offset = position.Offset;
    for (;;) {
        const ssize_t got = ::pread(fd.Get(), block.data(), block.size(), offset);
        if (got < 0) {
            throw EPublishError("Cannot read the log " + path + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        offset += got;
        std::string_view rest(block.data(), static_cast<size_t>(got));
        // Each newline completes a line. When part of it came from an earlier block, the carry is
        // joined to it and handed over whole.
        for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            if (!skipping) {
                if (carry.empty()) {
                    onLine(rest.substr(0, end));
                } else {
                    carry.append(rest.substr(0, end));
                    onLine(carry);
                }
            }
            carry.clear();
            // A newline also ends a line being skipped, so reading goes on normally after it.
            skipping = false;
            rest.remove_prefix(end + 1);
            // The offset only moves past newlines. Example: 100 bytes read from 0 with the last
            // newline at index 79 leaves 20 bytes, so Offset is 80 and those 20 bytes are read
            // again next run.
            position.Offset = offset - static_cast<int64_t>(rest.size());
        }
        // A partial line over kMaxLineBytes is dropped, and everything up to its newline is
        // skipped.
        if (carry.size() + rest.size() > kMaxLineBytes) {
            carry.clear();
            skipping = true;
        } else if (!skipping) {
            carry.append(rest);
        }
    }
    // The head covers at most 256 bytes and never more than was read up to a line end, so a file
    // that only grew still matches; Offset 80 gives HeadBytes 80.
    position.HeadBytes = std::min<int64_t>(kHeadBytes, position.Offset);
    position.Head = HeadDigest(fd.Get(), position.HeadBytes);
    return position;
}

}  // namespace qbpublish
