#pragma once

// Reads what is new in an access log since the last run, line by line in
// bounded memory, and says where it stopped: the log's file (device and
// inode), how far it was read, and a digest of its first bytes, so that a
// log rotated away (a new file under the name) or emptied and written anew
// (copytruncate) is read from its start, and one renamed (access.log.1) is
// continued where it stopped when it is named too.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qbpublish {

struct TLogPosition {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    // The bytes read: always the end of a whole line.
    int64_t Offset = 0;
    // The SHA-256 (hex) of the file's first HeadBytes bytes when it was read.
    int64_t HeadBytes = 0;
    std::string Head;
};

// Reads the lines of the file path that follow where known says a run
// stopped in it (from the start when known holds no position of this file,
// or one it cannot have come from), hands each whole line to onLine (without
// its "\n"; a last line without one waits for the next run), and returns
// where it stopped. Raises EPublishError when path cannot be read.
TLogPosition ReadNewLines(const std::string& path, const std::vector<TLogPosition>& known,
                          const std::function<void(std::string_view)>& onLine);

}  // namespace qbpublish
