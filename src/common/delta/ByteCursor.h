#pragma once

// Reads little-endian fields of a range of the old file without ever
// leaving it: a read past the end yields zeros and marks the cursor failed,
// which the parsers check before they trust what they read.

#include <cstdint>

#include "common/delta/LittleEndian.h"

namespace km {

class TByteCursor {
  public:
    TByteCursor(const unsigned char* data, int64_t at, int64_t end)
        : fData(data), fAt(at), fEnd(end) {}

    int64_t At() const { return fAt; }
    int64_t End() const { return fEnd; }
    bool Ok() const { return fOk; }
    bool AtEnd() const { return fAt >= fEnd; }

    uint64_t Fixed(int width) {
        if (!Need(width)) {
            return 0;
        }
        const uint64_t value = GetLe(fData + fAt, width);
        fAt += width;
        return value;
    }
    uint64_t Uleb() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (!Need(1)) {
                return 0;
            }
            const unsigned char byte = fData[fAt++];
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        fOk = false;
        return 0;
    }
    void SkipLeb() { Uleb(); }
    void Skip(uint64_t count) {
        if (count > static_cast<uint64_t>(fEnd - fAt)) {
            fOk = false;
            fAt = fEnd;
            return;
        }
        fAt += static_cast<int64_t>(count);
    }
    // Past a NUL-terminated string.
    void SkipString() {
        while (Need(1)) {
            if (fData[fAt++] == 0) {
                return;
            }
        }
    }
    unsigned char Peek(int64_t ahead) const { return fAt + ahead < fEnd ? fData[fAt + ahead] : 0; }

  private:
    bool Need(int64_t count) {
        if (!fOk || fEnd - fAt < count) {
            fOk = false;
            fAt = fEnd;
            return false;
        }
        return true;
    }

    const unsigned char* fData;
    int64_t fAt;
    int64_t fEnd;
    bool fOk = true;
};

}  // namespace km
