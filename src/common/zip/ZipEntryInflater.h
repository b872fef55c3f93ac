#pragma once

// Inflating a deflated archive entry whole in memory with libdeflate, about
// twice as fast as zlib's streaming inflate that libzip uses: the entry's raw
// deflate bytes are read through libzip (ZIP_FL_COMPRESSED), inflated into a
// buffer of the entry's declared size and checked against its size and CRC.
// Only entries within a bound fit (memory stays flat whatever the archive
// holds); larger ones, encrypted ones and other methods stream through
// libzip. One thread per object.

#include <zip.h>

#include <cstddef>
#include <memory>
#include <span>

struct libdeflate_decompressor;

namespace km {

class TZipEntryInflater {
  public:
    // Entries up to limit bytes, inflated and deflated, fit. Throws
    // std::bad_alloc when libdeflate has no memory.
    explicit TZipEntryInflater(std::size_t limit);

    // Whether the entry that stat describes is inflated here: deflated, not
    // encrypted (encrypted: its central header says so), with its sizes and
    // CRC known and both sizes within the limit.
    bool Fits(const zip_stat_t& stat, bool encrypted) const;

    // The content of entry index of archive (stat: its zip_stat), valid until
    // the next call. Throws EZipError: "Failed CRC Check" for content that is
    // not exactly the declared size or fails its CRC, libzip's text for
    // deflate data that is invalid or cut short.
    std::span<const char> Inflate(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat);

  private:
    struct TBuffer {
        std::unique_ptr<char[]> Bytes;
        std::size_t Capacity = 0;
        char* Reserve(std::size_t size);
    };

    struct TDecompressorFree {
        void operator()(::libdeflate_decompressor* decompressor) const noexcept;
    };

    std::size_t fLimit;
    std::unique_ptr<::libdeflate_decompressor, TDecompressorFree> fDecompressor;
    TBuffer fCompressed;
    TBuffer fContent;
};

}  // namespace km
