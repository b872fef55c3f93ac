#pragma once

// The zstd streams of a diff patch: compressed side by side, one thread
// each, and read back a piece at a time with a bounded window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km {

// The window the streams are made with and the most the reader accepts:
// enough for their runs, bounded for the product's memory.
inline constexpr int kStreamWindowLog = 23;

// Each of streams compressed at level, in the same order, each on a thread
// of its own. Raises km::Exception when zstd fails.
std::vector<std::string> CompressStreams(const std::vector<std::string_view>& streams, int level);

// The content of frame if it is one zstd frame of at most limit bytes.
std::optional<std::string> DecompressSmall(std::string_view frame, size_t limit);

// One stream of a patch file, decompressed as it is read.
class TZstdStreamReader {
  public:
    TZstdStreamReader(int fd, int64_t offset, int64_t length);
    ~TZstdStreamReader();
    TZstdStreamReader(const TZstdStreamReader&) = delete;
    TZstdStreamReader& operator=(const TZstdStreamReader&) = delete;

    // Exactly size bytes to out; "" or why not.
    std::string Read(unsigned char* out, size_t size);

  private:
    struct TState;
    std::unique_ptr<TState> fState;
};

}  // namespace km
