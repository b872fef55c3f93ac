#include "common/delta/DiffPatch.h"

#include <divsufsort.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/base/KmException.h"
#include "common/base/SysError.h"
#include "common/files/FileSystem.h"

namespace km {
namespace {

constexpr char kMagic[8] = {'Q', 'B', 'D', 'I', 'F', 'F', '0', '1'};
constexpr size_t kHeader = 48;
// How the difference bytes are split: not at all, or by whether the base
// byte they apply to lies where x86 code keeps a 32-bit displacement.
constexpr int64_t kPlain = 0;
constexpr int64_t kX86Split = 1;
// The streams' windows: enough for their runs, bounded for the product's
// memory (the decoder refuses more).
constexpr int kStreamWindowLog = 23;
constexpr size_t kChunk = 64 * 1024;

struct TCCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct TDCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

void PutInt(std::string& out, int64_t value) {
    uint64_t bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(bits & 0xff));
        bits >>= 8;
    }
}

int64_t GetInt(const unsigned char* in) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | in[i];
    }
    return static_cast<int64_t>(bits);
}

std::string Compress(std::string_view data, int level) {
    const std::unique_ptr<ZSTD_CCtx, TCCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) {
        throw Exception("zstd: out of memory");
    }
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kStreamWindowLog);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t size =
        ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(size)) {
        throw Exception(std::string("zstd: ") + ZSTD_getErrorName(size));
    }
    out.resize(size);
    return out;
}

// Whether base byte p lies in what looks like the 32-bit displacement of an
// x86 instruction: after a call or jump (E8, E9, 0F 80-8F) or a ModRM byte
// that addresses relative to the instruction pointer. Where a rebuilt
// program moved code or data, these are the bytes that change, by the same
// few values; kept apart from all other difference bytes (nearly all zero),
// both streams compress far better. A guess from the base alone, which the
// product makes alike; a wrong guess costs only size.
bool X86Displacement(const unsigned char* old, int64_t p) {
    for (int64_t k = 1; k <= 4 && p - k >= 0; ++k) {
        const unsigned char at = old[p - k];
        if (at == 0xE8 || at == 0xE9) {
            return true;
        }
        if ((at & 0xF0) == 0x80 && p - k - 1 >= 0 && old[p - k - 1] == 0x0F) {
            return true;
        }
        if ((at & 0xC7) == 0x05 && p - k - 1 >= 0) {
            return true;
        }
    }
    return false;
}

// The approximate matching of bsdiff 4: for each position of the new file,
// the longest exact match in the base (binary search over the suffix
// array), extended forwards and backwards while at least half the bytes
// agree.
class TDiffer {
  public:
    TDiffer(std::string_view base, std::string_view target)
        : fOld(reinterpret_cast<const unsigned char*>(base.data())),
          fOldSize(static_cast<int64_t>(base.size())),
          fNew(reinterpret_cast<const unsigned char*>(target.data())),
          fNewSize(static_cast<int64_t>(target.size())) {
        if (fOldSize > 0) {
            fSuffixes.resize(static_cast<size_t>(fOldSize));
            if (divsufsort(fOld, fSuffixes.data(), static_cast<saidx_t>(fOldSize)) != 0) {
                throw Exception("The suffix sort failed");
            }
        }
    }

    // diff: every difference byte; marked and other: the same split by
    // X86Displacement of the base byte.
    void Run(std::string& control, std::string& diff, std::string& marked, std::string& other,
             std::string& extra) {
        int64_t scan = 0;
        int64_t len = 0;
        int64_t pos = 0;
        int64_t lastScan = 0;
        int64_t lastPos = 0;
        int64_t lastOffset = 0;
        while (scan < fNewSize) {
            int64_t oldScore = 0;
            int64_t scsc = scan += len;
            for (; scan < fNewSize; ++scan) {
                len = Search(scan, pos);
                for (; scsc < scan + len; ++scsc) {
                    if (scsc + lastOffset < fOldSize && fOld[scsc + lastOffset] == fNew[scsc]) {
                        ++oldScore;
                    }
                }
                if ((len == oldScore && len != 0) || len > oldScore + 8) {
                    break;
                }
                if (scan + lastOffset < fOldSize && fOld[scan + lastOffset] == fNew[scan]) {
                    --oldScore;
                }
            }
            if (len == oldScore && scan != fNewSize) {
                continue;
            }
            int64_t lenF = 0;
            for (int64_t i = 0, s = 0, best = 0; lastScan + i < scan && lastPos + i < fOldSize;) {
                if (fOld[lastPos + i] == fNew[lastScan + i]) {
                    ++s;
                }
                ++i;
                if (s * 2 - i > best * 2 - lenF) {
                    best = s;
                    lenF = i;
                }
            }
            int64_t lenB = 0;
            if (scan < fNewSize) {
                for (int64_t i = 1, s = 0, best = 0; scan >= lastScan + i && pos >= i; ++i) {
                    if (fOld[pos - i] == fNew[scan - i]) {
                        ++s;
                    }
                    if (s * 2 - i > best * 2 - lenB) {
                        best = s;
                        lenB = i;
                    }
                }
            }
            if (lastScan + lenF > scan - lenB) {
                const int64_t overlap = (lastScan + lenF) - (scan - lenB);
                int64_t s = 0;
                int64_t best = 0;
                int64_t lenS = 0;
                for (int64_t i = 0; i < overlap; ++i) {
                    if (fNew[lastScan + lenF - overlap + i] == fOld[lastPos + lenF - overlap + i]) {
                        ++s;
                    }
                    if (fNew[scan - lenB + i] == fOld[pos - lenB + i]) {
                        --s;
                    }
                    if (s > best) {
                        best = s;
                        lenS = i + 1;
                    }
                }
                lenF += lenS - overlap;
                lenB -= lenS;
            }
            for (int64_t i = 0; i < lenF; ++i) {
                const char byte = static_cast<char>(fNew[lastScan + i] - fOld[lastPos + i]);
                diff.push_back(byte);
                (X86Displacement(fOld, lastPos + i) ? marked : other).push_back(byte);
            }
            const int64_t extraLen = (scan - lenB) - (lastScan + lenF);
            extra.append(reinterpret_cast<const char*>(fNew + lastScan + lenF),
                         static_cast<size_t>(extraLen));
            const int64_t step = (pos - lenB) - (lastPos + lenF);
            if (lenF == 0 && extraLen == 0 && !control.empty()) {
                // A step that makes nothing joins the one before it: the
                // product refuses runs of empty steps.
                const auto* last =
                    reinterpret_cast<const unsigned char*>(control.data()) + control.size() - 8;
                const int64_t joined = GetInt(last) + step;
                control.resize(control.size() - 8);
                PutInt(control, joined);
            } else {
                PutInt(control, lenF);
                PutInt(control, extraLen);
                PutInt(control, step);
            }
            lastScan = scan - lenB;
            lastPos = pos - lenB;
            lastOffset = pos - scan;
        }
    }

  private:
    int64_t MatchLength(int64_t oldAt, int64_t newAt) const {
        int64_t i = 0;
        while (oldAt + i < fOldSize && newAt + i < fNewSize && fOld[oldAt + i] == fNew[newAt + i]) {
            ++i;
        }
        return i;
    }

    // The longest match of the new file from newAt in the base; its
    // position to pos.
    int64_t Search(int64_t newAt, int64_t& pos) const {
        if (fOldSize == 0) {
            pos = 0;
            return 0;
        }
        int64_t low = 0;
        int64_t high = fOldSize - 1;
        while (high - low >= 2) {
            const int64_t mid = low + (high - low) / 2;
            const int64_t at = fSuffixes[static_cast<size_t>(mid)];
            const size_t n = static_cast<size_t>(std::min(fOldSize - at, fNewSize - newAt));
            if (std::memcmp(fOld + at, fNew + newAt, n) < 0) {
                low = mid;
            } else {
                high = mid;
            }
        }
        const int64_t lowAt = fSuffixes[static_cast<size_t>(low)];
        const int64_t highAt = fSuffixes[static_cast<size_t>(high)];
        const int64_t x = MatchLength(lowAt, newAt);
        const int64_t y = MatchLength(highAt, newAt);
        pos = x > y ? lowAt : highAt;
        return std::max(x, y);
    }

    const unsigned char* fOld;
    int64_t fOldSize;
    const unsigned char* fNew;
    int64_t fNewSize;
    std::vector<saidx_t> fSuffixes;
};

// One of the patch's three streams, decompressed as it is read.
class TStreamReader {
  public:
    TStreamReader(int fd, int64_t offset, int64_t length)
        : fFd(fd), fOffset(offset), fEnd(offset + length), fIn(ZSTD_DStreamInSize()) {
        fCtx.reset(ZSTD_createDCtx());
        if (fCtx) {
            ZSTD_DCtx_setParameter(fCtx.get(), ZSTD_d_windowLogMax, kStreamWindowLog);
        }
    }

    // Exactly size bytes to out; "" or why not.
    std::string Read(unsigned char* out, size_t size) {
        if (!fCtx) {
            return "zstd: out of memory";
        }
        ZSTD_outBuffer output{out, size, 0};
        while (output.pos < output.size) {
            if (fBuffer.pos == fBuffer.size) {
                if (fOffset >= fEnd) {
                    return "the patch ends early";
                }
                const size_t want =
                    static_cast<size_t>(std::min<int64_t>(fEnd - fOffset, fIn.size()));
                ssize_t n;
                do {
                    n = Fs().Pread(fFd, fIn.data(), want, fOffset);
                } while (n < 0 && errno == EINTR);
                if (n < 0) {
                    return SysErrorMessage(errno);
                }
                if (n == 0) {
                    return "the patch ends early";
                }
                fOffset += n;
                fBuffer = {fIn.data(), static_cast<size_t>(n), 0};
            }
            const size_t rc = ZSTD_decompressStream(fCtx.get(), &output, &fBuffer);
            if (ZSTD_isError(rc)) {
                return std::string("zstd: ") + ZSTD_getErrorName(rc);
            }
        }
        return {};
    }

  private:
    int fFd;
    int64_t fOffset;
    int64_t fEnd;
    std::vector<char> fIn;
    ZSTD_inBuffer fBuffer{nullptr, 0, 0};
    std::unique_ptr<ZSTD_DCtx, TDCtxFree> fCtx;
};

}  // namespace

std::string MakeDiffPatch(std::string_view base, std::string_view target, int level) {
    if (static_cast<int64_t>(base.size()) > kMaxDiffPatchFile ||
        static_cast<int64_t>(target.size()) > kMaxDiffPatchFile) {
        throw Exception("A file larger than a diff patch takes");
    }
    std::string control;
    std::string diff;
    std::string marked;
    std::string other;
    std::string extra;
    TDiffer(base, target).Run(control, diff, marked, other, extra);
    const std::string controlZ = Compress(control, level);
    std::string diffZ = Compress(diff, level);
    std::string otherZ;
    int64_t filter = kPlain;
    // Whichever is smaller: programs split, data rarely does.
    if (std::string markedZ = Compress(marked, level); !marked.empty() && !other.empty()) {
        std::string rest = Compress(other, level);
        if (markedZ.size() + rest.size() < diffZ.size()) {
            diffZ = std::move(markedZ);
            otherZ = std::move(rest);
            filter = kX86Split;
        }
    }
    const std::string extraZ = Compress(extra, level);
    std::string patch(kMagic, sizeof kMagic);
    PutInt(patch, static_cast<int64_t>(target.size()));
    PutInt(patch, filter);
    PutInt(patch, static_cast<int64_t>(controlZ.size()));
    PutInt(patch, static_cast<int64_t>(diffZ.size()));
    PutInt(patch, static_cast<int64_t>(otherZ.size()));
    return patch + controlZ + diffZ + otherZ + extraZ;
}

std::string ApplyDiffPatch(std::string_view base, int patchFd, int outFd, int64_t size,
                           const std::function<void(const char*, size_t)>& onData) {
    unsigned char header[kHeader];
    ssize_t n;
    do {
        n = Fs().Pread(patchFd, header, sizeof header, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, 8) != 0) {
        return n < 0 ? SysErrorMessage(errno) : "not a diff patch";
    }
    const int64_t newSize = GetInt(header + 8);
    const int64_t filter = GetInt(header + 16);
    const int64_t controlLength = GetInt(header + 24);
    const int64_t diffLength = GetInt(header + 32);
    const int64_t otherLength = GetInt(header + 40);
    struct stat st {};
    if (::fstat(patchFd, &st) != 0) {
        return SysErrorMessage(errno);
    }
    const int64_t streams = st.st_size - static_cast<int64_t>(kHeader);
    if (newSize != size || (filter != kPlain && filter != kX86Split) || controlLength < 0 ||
        diffLength < 0 || otherLength < 0 || (filter == kPlain && otherLength != 0) ||
        controlLength > streams || diffLength > streams - controlLength ||
        otherLength > streams - controlLength - diffLength) {
        return "the patch's sizes lie";
    }
    const int64_t diffAt = kHeader + controlLength;
    const int64_t otherAt = diffAt + diffLength;
    const int64_t extraAt = otherAt + otherLength;
    TStreamReader control(patchFd, kHeader, controlLength);
    TStreamReader diff(patchFd, diffAt, diffLength);
    TStreamReader other(patchFd, otherAt, otherLength);
    TStreamReader extra(patchFd, extraAt, st.st_size - extraAt);
    const auto* old = reinterpret_cast<const unsigned char*>(base.data());
    const auto oldSize = static_cast<int64_t>(base.size());
    std::vector<unsigned char> buffer(kChunk);
    std::vector<unsigned char> markedBytes(kChunk);
    std::vector<unsigned char> otherBytes(kChunk);
    std::vector<bool> marks(kChunk);
    int64_t made = 0;
    int64_t oldPos = 0;
    const auto emit = [&](size_t count) -> std::string {
        if (const int err = WriteAll(outFd, buffer.data(), count); err != 0) {
            return SysErrorMessage(err);
        }
        onData(reinterpret_cast<const char*>(buffer.data()), count);
        made += static_cast<int64_t>(count);
        return {};
    };
    int idle = 0;
    while (made < size) {
        unsigned char triple[24];
        if (std::string error = control.Read(triple, sizeof triple); !error.empty()) {
            return error;
        }
        const int64_t diffLen = GetInt(triple);
        const int64_t extraLen = GetInt(triple + 8);
        const int64_t step = GetInt(triple + 16);
        // Every step stays within the new file's size and the base: a patch
        // that points elsewhere is refused, never read outside the base.
        if (diffLen < 0 || extraLen < 0 || diffLen > size - made ||
            extraLen > size - made - diffLen || oldPos < 0 || diffLen > oldSize - oldPos ||
            step > oldSize || step < -oldSize) {
            return "the patch points outside the files";
        }
        // Steps that make nothing could come without end from a tiny stream.
        idle = diffLen + extraLen == 0 ? idle + 1 : 0;
        if (idle > 16) {
            return "the patch makes no progress";
        }
        for (int64_t left = diffLen; left > 0;) {
            const size_t count = static_cast<size_t>(std::min<int64_t>(left, kChunk));
            if (filter == kPlain) {
                if (std::string error = diff.Read(buffer.data(), count); !error.empty()) {
                    return error;
                }
            } else {
                // Each stream's share of the chunk in one read, then merged.
                size_t markedCount = 0;
                for (size_t i = 0; i < count; ++i) {
                    marks[i] = X86Displacement(old, oldPos + static_cast<int64_t>(i));
                    markedCount += marks[i] ? 1 : 0;
                }
                if (std::string error = diff.Read(markedBytes.data(), markedCount);
                    !error.empty()) {
                    return error;
                }
                if (std::string error = other.Read(otherBytes.data(), count - markedCount);
                    !error.empty()) {
                    return error;
                }
                for (size_t i = 0, m = 0, o = 0; i < count; ++i) {
                    buffer[i] = marks[i] ? markedBytes[m++] : otherBytes[o++];
                }
            }
            for (size_t i = 0; i < count; ++i) {
                buffer[i] = static_cast<unsigned char>(buffer[i] + old[oldPos + i]);
            }
            if (std::string error = emit(count); !error.empty()) {
                return error;
            }
            oldPos += static_cast<int64_t>(count);
            left -= static_cast<int64_t>(count);
        }
        for (int64_t left = extraLen; left > 0;) {
            const size_t count = static_cast<size_t>(std::min<int64_t>(left, kChunk));
            if (std::string error = extra.Read(buffer.data(), count); !error.empty()) {
                return error;
            }
            if (std::string error = emit(count); !error.empty()) {
                return error;
            }
            left -= static_cast<int64_t>(count);
        }
        oldPos += step;
    }
    return {};
}

}  // namespace km
