/*
 * Inflates one deflated entry whole in memory. Fits decides whether an entry qualifies. Inflate
 * reads the entry's raw compressed bytes through libzip into one reused buffer, then decompresses
 * them with libdeflate into a second one and checks the size and CRC. The span it returns points
 * into fContent and is valid only until the next Inflate on the same object.
 */
#include "common/zip/ZipEntryInflater.h"

#include <libdeflate.h>

#include <new>

#include "common/zip/ZipError.h"
#include "common/zip/ZipSupport.h"

namespace km {

char* TZipEntryInflater::TBuffer::Reserve(std::size_t size) {
    // An empty Bytes allocates even for size 0. One byte is the minimum, so the pointer is never
    // null. The content is left uninitialized, and earlier data is dropped when the buffer grows.
    if (size > Capacity || !Bytes) {
        // Grown, never shrunk: one allocation for the largest entry so far.
        Bytes = std::make_unique_for_overwrite<char[]>(size > 0 ? size : 1);
        Capacity = size;
    }
    return Bytes.get();
}

TZipEntryInflater::TZipEntryInflater(std::size_t limit)
    : fLimit(limit), fDecompressor(libdeflate_alloc_decompressor()) {
    // Raised when libdeflate cannot allocate its decompressor.
    if (!fDecompressor) {
        throw std::bad_alloc();
    }
}

void TZipEntryInflater::TDecompressorFree::operator()(
    libdeflate_decompressor* decompressor) const noexcept {
    libdeflate_free_decompressor(decompressor);
}

bool TZipEntryInflater::Fits(const zip_stat_t& stat, bool encrypted) const {
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    // Every condition must hold: not encrypted, size, compressed size, CRC and method all known,
    // no encryption method, deflate, and both sizes within fLimit.
    return !encrypted && (stat.valid & kNeeded) == kNeeded &&
           ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 ||
            stat.encryption_method == ZIP_EM_NONE) &&
           stat.comp_method == ZIP_CM_DEFLATE && stat.size <= fLimit && stat.comp_size <= fLimit;
}

std::span<const char> TZipEntryInflater::Inflate(zip_t* archive, zip_uint64_t index,
                                                 const zip_stat_t& stat) {
    const auto compressedSize = static_cast<std::size_t>(stat.comp_size);
    const auto size = static_cast<std::size_t>(stat.size);
    char* compressed = fCompressed.Reserve(compressedSize);
    {
        // ZIP_FL_COMPRESSED yields the raw deflate stream without libzip's own inflating. The
        // block closes the file before decompressing.
        const TZipFilePtr raw(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
        if (!raw) {
            throw EZipError(ZipErrorMessage(zip_get_error(archive)));
        }
        std::size_t read = 0;
        while (read < compressedSize) {
            const zip_int64_t n = zip_fread(raw.get(), compressed + read, compressedSize - read);
            if (n < 0) {
                throw EZipError(ZipErrorMessage(zip_file_get_error(raw.get())));
            }
            // End of data before compressedSize bytes means the archive holds fewer bytes than the
            // entry declares.
            if (n == 0) {
                throw EZipError(ZipErrorMessage(ZIP_ER_EOF));
            }
            read += static_cast<std::size_t>(n);
        }
    }
    char* content = fContent.Reserve(size);
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        fDecompressor.get(), compressed, compressedSize, content, size, &produced);
    if (result == LIBDEFLATE_BAD_DATA) {
        throw EZipError(ZipErrorMessage(ZIP_ER_COMPRESSED_DATA));
    }
    // More than declared (no room left) or less: the entry is damaged, as
    // libzip's own check would call it.
    if (result != LIBDEFLATE_SUCCESS || produced != size ||
        libdeflate_crc32(0, content, size) != stat.crc) {
        throw EZipError("Failed CRC Check");
    }
    // Valid until the next Inflate reuses fContent.
    return {content, size};
}

}  // namespace km
