#include "common/delta/DiffPatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/base/KmException.h"
#include "common/base/SysError.h"
#include "common/delta/DiffMatcher.h"
#include "common/delta/ElfLayout.h"
#include "common/delta/LittleEndian.h"
#include "common/delta/ReferencePredictor.h"
#include "common/delta/ZstdStreams.h"
#include "common/files/FileSystem.h"

namespace km {
namespace {

constexpr char kMagic1[8] = {'Q', 'B', 'D', 'I', 'F', 'F', '0', '1'};
constexpr char kMagic2[8] = {'Q', 'B', 'D', 'I', 'F', 'F', '0', '2'};
constexpr size_t kHeader1 = 48;
constexpr size_t kHeader2 = 56;
// Patches of the first version may split the difference bytes by whether
// the old byte they apply to lies where x86 code keeps a 32-bit
// displacement; the second predicts those bytes instead and keeps its flags
// at zero.
constexpr int64_t kX86Split = 1;
// A layout is a few KiB at most, compressed or not.
constexpr int64_t kMaxLayout = 16 << 10;
constexpr size_t kChunk = 64 * 1024;

// How many stretches a patch that predicts may map: the product keeps them
// all (some 100 bytes each) while it applies the patch; real patches have
// about one per one to five KiB.
int64_t MaxRegions(int64_t size) {
    return 16384 + size / 512;
}

// Whether base byte p lies in what looks like the 32-bit displacement of an
// x86 instruction: after a call or jump (E8, E9, 0F 80-8F) or a ModRM byte
// that addresses relative to the instruction pointer. Where a rebuilt
// program moved code or data, these are the bytes that change, by the same
// few values; kept apart from all other difference bytes (nearly all zero),
// both streams compress better. A guess from the base alone.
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

// The control stream: triples (difference bytes, extra bytes, step in the
// base after them), each a LEB128 number, the step zigzag-coded. A step that
// makes nothing only moves in the base: it joins the one before, as the
// product refuses runs of empty steps.
std::string EncodeControl(const std::vector<TMatchStep>& steps) {
    struct TTriple {
        int64_t Length;
        int64_t Extra;
        int64_t Seek;
    };
    std::vector<TTriple> triples;
    int64_t oldAt = 0;
    for (const TMatchStep& step : steps) {
        if (step.Length > 0 && step.OldAt != oldAt) {
            if (triples.empty()) {
                triples.push_back({0, 0, 0});
            }
            triples.back().Seek += step.OldAt - oldAt;
            oldAt = step.OldAt;
        }
        triples.push_back({step.Length, step.Extra, 0});
        oldAt += step.Length;
    }
    std::string control;
    for (const TTriple& triple : triples) {
        PutLeb(control, static_cast<uint64_t>(triple.Length));
        PutLeb(control, static_cast<uint64_t>(triple.Extra));
        PutLeb(control, ZigZag(triple.Seek));
    }
    return control;
}

struct TPatchStreams {
    std::string Control;
    std::string Diff;
    std::string Extra;
};

// The difference and extra bytes of steps, against the old bytes as
// predicted where a layout is given.
void MakeStreams(std::string_view base, std::string_view target,
                 const std::vector<TMatchStep>& steps, const TProgramLayout& layout,
                 TPatchStreams& out) {
    const auto* old = reinterpret_cast<const unsigned char*>(base.data());
    const auto* made = reinterpret_cast<const unsigned char*>(target.data());
    TRegionMap regions;
    for (const TMatchStep& step : steps) {
        regions.Add(step.OldAt, step.NewAt, step.Length);
    }
    regions.Finish();
    std::optional<TReferencePredictor> predictor;
    if (!layout.Empty()) {
        predictor.emplace(base, layout, regions);
    }
    std::vector<unsigned char> predicted(kChunk);
    for (const TMatchStep& step : steps) {
        if (predictor) {
            predictor->BeginStep(step.OldAt, step.NewAt, step.Length);
        }
        for (int64_t done = 0; done < step.Length;) {
            const auto count = static_cast<size_t>(std::min<int64_t>(step.Length - done, kChunk));
            const unsigned char* from = old + step.OldAt + done;
            if (predictor) {
                predictor->Next(predicted.data(), count);
                from = predicted.data();
            }
            const unsigned char* to = made + step.NewAt + done;
            for (size_t i = 0; i < count; ++i) {
                out.Diff.push_back(static_cast<char>(to[i] - from[i]));
            }
            done += static_cast<int64_t>(count);
        }
        out.Extra.append(target.substr(static_cast<size_t>(step.NewAt + step.Length),
                                       static_cast<size_t>(step.Extra)));
    }
}

ssize_t PreadAll(int fd, void* buffer, size_t size, int64_t offset) {
    ssize_t n;
    do {
        n = Fs().Pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The fixed fields of a patch of either version.
struct THeader {
    int Version = 0;
    int64_t NewSize = 0;
    int64_t Flags = 0;
    int64_t LayoutLength = 0;
    int64_t ControlLength = 0;
    int64_t DiffLength = 0;
    int64_t OtherLength = 0;
    int64_t LayoutAt = 0;
    int64_t FileSize = 0;

    int64_t ControlAt() const { return LayoutAt + LayoutLength; }
    int64_t DiffAt() const { return ControlAt() + ControlLength; }
    int64_t OtherAt() const { return DiffAt() + DiffLength; }
    int64_t ExtraAt() const { return OtherAt() + OtherLength; }
};

std::string ReadHeader(int fd, int64_t size, THeader& header) {
    unsigned char bytes[kHeader2];
    const ssize_t n = PreadAll(fd, bytes, sizeof bytes, 0);
    if (n < 0) {
        return SysErrorMessage(errno);
    }
    if (n >= static_cast<ssize_t>(kHeader1) && std::memcmp(bytes, kMagic1, 8) == 0) {
        header.Version = 1;
        header.LayoutAt = kHeader1;
        header.Flags = GetLe64(bytes + 16);
        header.ControlLength = GetLe64(bytes + 24);
        header.DiffLength = GetLe64(bytes + 32);
        header.OtherLength = GetLe64(bytes + 40);
    } else if (n == static_cast<ssize_t>(kHeader2) && std::memcmp(bytes, kMagic2, 8) == 0) {
        header.Version = 2;
        header.LayoutAt = kHeader2;
        header.Flags = GetLe64(bytes + 16);
        header.LayoutLength = GetLe64(bytes + 24);
        header.ControlLength = GetLe64(bytes + 32);
        header.DiffLength = GetLe64(bytes + 40);
        header.OtherLength = GetLe64(bytes + 48);
    } else {
        return "not a diff patch";
    }
    header.NewSize = GetLe64(bytes + 8);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return SysErrorMessage(errno);
    }
    header.FileSize = st.st_size;
    const int64_t streams = st.st_size - header.LayoutAt;
    const bool split = header.Version == 1 && header.Flags == kX86Split;
    if (header.NewSize != size || (header.Flags != 0 && !split) || header.LayoutLength < 0 ||
        header.LayoutLength > kMaxLayout || header.ControlLength < 0 || header.DiffLength < 0 ||
        header.OtherLength < 0 || (!split && header.OtherLength != 0) ||
        header.LayoutLength > streams || header.ControlLength > streams - header.LayoutLength ||
        header.DiffLength > streams - header.LayoutLength - header.ControlLength ||
        header.OtherLength >
            streams - header.LayoutLength - header.ControlLength - header.DiffLength) {
        return "the patch's sizes lie";
    }
    return {};
}

// One step of the control stream, checked.
struct TStep {
    int64_t OldAt = 0;
    int64_t NewAt = 0;
    int64_t DiffLength = 0;
    int64_t ExtraLength = 0;
};

// Reads the control stream step by step; every step stays within the new
// file's size and the base: a patch that points elsewhere is refused, never
// read outside the base.
class TControlWalker {
  public:
    TControlWalker(int fd, const THeader& header, int64_t oldSize)
        : fStream(fd, header.ControlAt(), header.ControlLength),
          fVersion(header.Version),
          fOldSize(oldSize),
          fSize(header.NewSize) {}

    bool Done() const { return fMade >= fSize; }

    std::string Next(TStep& step) {
        int64_t diffLength = 0;
        int64_t extraLength = 0;
        int64_t seek = 0;
        if (std::string error = ReadTriple(diffLength, extraLength, seek); !error.empty()) {
            return error;
        }
        if (diffLength < 0 || extraLength < 0 || diffLength > fSize - fMade ||
            extraLength > fSize - fMade - diffLength || fOldPos < 0 ||
            diffLength > fOldSize - fOldPos || seek > fOldSize || seek < -fOldSize) {
            return "the patch points outside the files";
        }
        // Steps that make nothing could come without end from a tiny stream.
        fIdle = diffLength + extraLength == 0 ? fIdle + 1 : 0;
        if (fIdle > 16) {
            return "the patch makes no progress";
        }
        step = {fOldPos, fMade, diffLength, extraLength};
        fMade += diffLength + extraLength;
        fOldPos += diffLength + seek;
        return {};
    }

  private:
    std::string ReadTriple(int64_t& diffLength, int64_t& extraLength, int64_t& seek) {
        if (fVersion == 1) {
            unsigned char triple[24];
            std::string error = fStream.Read(triple, sizeof triple);
            diffLength = GetLe64(triple);
            extraLength = GetLe64(triple + 8);
            seek = GetLe64(triple + 16);
            return error;
        }
        uint64_t values[3] = {};
        for (uint64_t& value : values) {
            for (int shift = 0;; shift += 7) {
                unsigned char byte = 0;
                if (std::string error = fStream.Read(&byte, 1); !error.empty()) {
                    return error;
                }
                if (shift == 63 && byte > 1) {
                    return "the patch's control stream lies";
                }
                value |= static_cast<uint64_t>(byte & 0x7f) << shift;
                if ((byte & 0x80) == 0) {
                    break;
                }
            }
        }
        // Beyond what any file holds, a length reads as negative and fails
        // the checks of Next.
        diffLength = static_cast<int64_t>(values[0]);
        extraLength = static_cast<int64_t>(values[1]);
        seek = UnZigZag(values[2]);
        return {};
    }

    TZstdStreamReader fStream;
    int fVersion;
    int64_t fOldSize;
    int64_t fSize;
    int64_t fMade = 0;
    int64_t fOldPos = 0;
    int fIdle = 0;
};

// The stretches the control stream maps, for predictions; "" or why not.
std::string ReadRegions(int fd, const THeader& header, int64_t oldSize, TRegionMap& regions) {
    TControlWalker walker(fd, header, oldSize);
    while (!walker.Done()) {
        TStep step;
        if (std::string error = walker.Next(step); !error.empty()) {
            return error;
        }
        regions.Add(step.OldAt, step.NewAt, step.DiffLength);
        if (static_cast<int64_t>(regions.Size()) > MaxRegions(header.NewSize)) {
            return "the patch has too many steps";
        }
    }
    regions.Finish();
    return {};
}

// What a patch that predicts keeps while it applies: the layout of both
// programs, the stretches the control stream maps, and the predictor,
// which refers to both.
struct TPrediction {
    std::optional<TProgramLayout> Layout;
    TRegionMap Regions;
    std::optional<TReferencePredictor> Predictor;
};

// Reads the layout and the stretches of a patch that predicts and sets up
// its predictor; "" or why not.
std::string LoadPrediction(std::string_view base, int patchFd, const THeader& header, int64_t size,
                           TPrediction& prediction) {
    const auto oldSize = static_cast<int64_t>(base.size());
    std::string frame(static_cast<size_t>(header.LayoutLength), '\0');
    if (PreadAll(patchFd, frame.data(), frame.size(), header.LayoutAt) != header.LayoutLength) {
        return "the patch ends early";
    }
    if (const std::optional<std::string> bytes = DecompressSmall(frame, kMaxLayout)) {
        prediction.Layout = ReadProgramLayout(*bytes, oldSize, size);
    }
    if (!prediction.Layout) {
        return "the patch's layout lies";
    }
    if (std::string error = ReadRegions(patchFd, header, oldSize, prediction.Regions);
        !error.empty()) {
        return error;
    }
    prediction.Predictor.emplace(base, *prediction.Layout, prediction.Regions);
    return {};
}

// Makes the new file step by step from the base and the patch's streams,
// a chunk at a time: the difference bytes added to the old bytes (or to
// their predictions), then the extra bytes as they are.
class TPatchWriter {
  public:
    TPatchWriter(std::string_view base, int patchFd, const THeader& header, int outFd,
                 TReferencePredictor* predictor,
                 const std::function<void(const char*, size_t)>& onData)
        : fOld(reinterpret_cast<const unsigned char*>(base.data())),
          fSplit(header.Flags == kX86Split),
          fOutFd(outFd),
          fPredictor(predictor),
          fOnData(onData),
          fDiff(patchFd, header.DiffAt(), header.DiffLength),
          fOther(patchFd, header.OtherAt(), header.OtherLength),
          fExtra(patchFd, header.ExtraAt(), header.FileSize - header.ExtraAt()),
          fBuffer(kChunk),
          fPredicted(predictor != nullptr ? kChunk : 0),
          fMarkedBytes(kChunk),
          fOtherBytes(kChunk),
          fMarks(kChunk) {}

    // The bytes of step; "" or why not.
    std::string Write(const TStep& step) {
        if (fPredictor != nullptr) {
            fPredictor->BeginStep(step.OldAt, step.NewAt, step.DiffLength);
        }
        for (int64_t done = 0; done < step.DiffLength;) {
            const auto count =
                static_cast<size_t>(std::min<int64_t>(step.DiffLength - done, kChunk));
            if (std::string error = WriteDifferences(step.OldAt + done, count); !error.empty()) {
                return error;
            }
            done += static_cast<int64_t>(count);
        }
        for (int64_t left = step.ExtraLength; left > 0;) {
            const auto count = static_cast<size_t>(std::min<int64_t>(left, kChunk));
            if (std::string error = fExtra.Read(fBuffer.data(), count); !error.empty()) {
                return error;
            }
            if (std::string error = Emit(count); !error.empty()) {
                return error;
            }
            left -= static_cast<int64_t>(count);
        }
        return {};
    }

  private:
    // The count new bytes made from the old ones at oldPos.
    std::string WriteDifferences(int64_t oldPos, size_t count) {
        if (std::string error = ReadDifferences(oldPos, count); !error.empty()) {
            return error;
        }
        const unsigned char* from = fOld + oldPos;
        if (fPredictor != nullptr) {
            fPredictor->Next(fPredicted.data(), count);
            from = fPredicted.data();
        }
        // Through a pointer of its own: a byte written through the member
        // could be the vector's own pointer, which would be read again for
        // every byte.
        unsigned char* buffer = fBuffer.data();
        for (size_t i = 0; i < count; ++i) {
            buffer[i] = static_cast<unsigned char>(buffer[i] + from[i]);
        }
        return Emit(count);
    }

    // The difference bytes of count old bytes at oldPos to the buffer.
    std::string ReadDifferences(int64_t oldPos, size_t count) {
        if (!fSplit) {
            return fDiff.Read(fBuffer.data(), count);
        }
        // Each stream's share of the chunk in one read, then merged.
        size_t markedCount = 0;
        for (size_t i = 0; i < count; ++i) {
            fMarks[i] = X86Displacement(fOld, oldPos + static_cast<int64_t>(i));
            markedCount += fMarks[i] ? 1 : 0;
        }
        if (std::string error = fDiff.Read(fMarkedBytes.data(), markedCount); !error.empty()) {
            return error;
        }
        if (std::string error = fOther.Read(fOtherBytes.data(), count - markedCount);
            !error.empty()) {
            return error;
        }
        unsigned char* buffer = fBuffer.data();
        const unsigned char* marked = fMarkedBytes.data();
        const unsigned char* other = fOtherBytes.data();
        for (size_t i = 0, m = 0, o = 0; i < count; ++i) {
            buffer[i] = fMarks[i] ? marked[m++] : other[o++];
        }
        return {};
    }

    std::string Emit(size_t count) {
        if (const int err = WriteAll(fOutFd, fBuffer.data(), count); err != 0) {
            return SysErrorMessage(err);
        }
        fOnData(reinterpret_cast<const char*>(fBuffer.data()), count);
        return {};
    }

    const unsigned char* fOld;
    bool fSplit;
    int fOutFd;
    TReferencePredictor* fPredictor;
    const std::function<void(const char*, size_t)>& fOnData;
    TZstdStreamReader fDiff;
    TZstdStreamReader fOther;
    TZstdStreamReader fExtra;
    std::vector<unsigned char> fBuffer;
    std::vector<unsigned char> fPredicted;
    std::vector<unsigned char> fMarkedBytes;
    std::vector<unsigned char> fOtherBytes;
    std::vector<bool> fMarks;
};

}  // namespace

std::string MakeDiffPatch(std::string_view base, std::string_view target, int level) {
    if (static_cast<int64_t>(base.size()) > kMaxDiffPatchFile ||
        static_cast<int64_t>(target.size()) > kMaxDiffPatchFile) {
        throw Exception("A file larger than a diff patch takes");
    }
    const std::vector<TMatchStep> steps = MatchFiles(base, target);
    TProgramLayout layout = ReadElfLayout(base, target);
    if (static_cast<int64_t>(steps.size()) > MaxRegions(static_cast<int64_t>(target.size()))) {
        layout = {};  // more than the product keeps: no predictions
    }
    TPatchStreams streams;
    streams.Control = EncodeControl(steps);
    MakeStreams(base, target, steps, layout, streams);
    const std::string layoutBytes = layout.Empty() ? std::string() : WriteProgramLayout(layout);
    const std::vector<std::string> packed =
        CompressStreams({layoutBytes, streams.Control, streams.Diff, streams.Extra}, level);
    // No layout, no frame: the patch predicts nothing.
    const std::string& layoutFrame = layoutBytes.empty() ? layoutBytes : packed[0];
    std::string patch(kMagic2, sizeof kMagic2);
    PutLe64(patch, static_cast<int64_t>(target.size()));
    PutLe64(patch, 0);
    PutLe64(patch, static_cast<int64_t>(layoutFrame.size()));
    PutLe64(patch, static_cast<int64_t>(packed[1].size()));
    PutLe64(patch, static_cast<int64_t>(packed[2].size()));
    PutLe64(patch, 0);
    return patch + layoutFrame + packed[1] + packed[2] + packed[3];
}

std::string ApplyDiffPatch(std::string_view base, int patchFd, int outFd, int64_t size,
                           const std::function<void(const char*, size_t)>& onData) {
    THeader header;
    if (std::string error = ReadHeader(patchFd, size, header); !error.empty()) {
        return error;
    }
    TPrediction prediction;
    if (header.LayoutLength > 0) {
        if (std::string error = LoadPrediction(base, patchFd, header, size, prediction);
            !error.empty()) {
            return error;
        }
    }
    TControlWalker control(patchFd, header, static_cast<int64_t>(base.size()));
    TPatchWriter writer(base, patchFd, header, outFd,
                        prediction.Predictor ? &*prediction.Predictor : nullptr, onData);
    while (!control.Done()) {
        TStep step;
        if (std::string error = control.Next(step); !error.empty()) {
            return error;
        }
        if (std::string error = writer.Write(step); !error.empty()) {
            return error;
        }
    }
    return {};
}

}  // namespace km
