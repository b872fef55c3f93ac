/*
 * Lists the sites in the old program's .eh_frame. Index splits the section into records and reads
 * each common record, keeping it in fCommons in the same ascending order. Seek finds the record
 * holding from. Next queues, one record at a time, the sites that QueueRecord finds, and returns
 * those that lie in [fFrom, fEnd). Each frame description names its common record by a backward
 * distance, so its sites are found only when that record was read as Readable.
 */
#include "common/delta/EhFrameSites.h"

#include <algorithm>
#include <optional>

#include "common/delta/ByteCursor.h"

namespace km {
namespace {

// Caps the records kept, however many the section holds.
constexpr size_t kMaxRecords = size_t{1} << 18;
// Pointer encodings: pc-relative, signed 4 bytes (and the same through an
// indirection, as personality routines are named).
constexpr int kPcRelative4 = 0x1b;
constexpr int kIndirectPcRelative4 = 0x9b;

// The size of a pointer of encoding, or 0 for one we do not read.
int PointerSize(int encoding) {
    // The low four bits give the value's format. Formats not listed, LEB128 among them, give 0,
    // and no pointer of theirs is read.
    switch (encoding & 0x0f) {
        case 0x00:
        case 0x04:
        case 0x0c:
            return 8;
        case 0x02:
        case 0x0a:
            return 2;
        case 0x03:
        case 0x0b:
            return 4;
        default:
            return 0;
    }
}

}  // namespace

TEhFrameSites::TEhFrameSites(std::string_view old, const TProgramLayout& layout,
                             const TSegmentMap& segments)
    : fOld(reinterpret_cast<const unsigned char*>(old.data())),
      fSegments(segments),
      fFrame(layout.Old(TSectionKind::EhFrame)) {
    Index();
}

TEhFrameSites::TCommon TEhFrameSites::ReadCommon(int64_t at, int64_t end) const {
    TCommon common;
    common.At = at;
    // A record's header is its 4-byte length followed by its 4-byte id, so the common fields start
    // 8 bytes in.
    TByteCursor in(fOld, at + 8, end);
    const uint64_t version = in.Fixed(1);
    const int64_t augmentation = in.At();
    in.SkipString();
    // The position of the augmentation string's terminating NUL; an empty string makes it equal to
    // augmentation.
    const int64_t augmentationEnd = in.At() - 1;
    if (!in.Ok() || (version != 1 && version != 3)) {
        return common;
    }
    in.SkipLeb();  // code alignment
    in.SkipLeb();  // data alignment
    // The return-address register is one byte in version 1 and a LEB128 number in version 3.
    if (version == 1) {
        in.Fixed(1);
    } else {
        in.SkipLeb();  // return address register
    }
    // With 'z', a length of augmentation data follows, and each later letter says what that data
    // holds, in order.
    if (augmentation < augmentationEnd && fOld[augmentation] == 'z') {
        common.Augmented = true;
        in.SkipLeb();
        for (int64_t c = augmentation + 1; c < augmentationEnd && in.Ok(); ++c) {
            switch (fOld[c]) {
                case 'R':
                    common.CodeEncoding = static_cast<int>(in.Fixed(1));
                    break;
                case 'L':
                    common.DataEncoding = static_cast<int>(in.Fixed(1));
                    break;
                case 'P': {
                    const int encoding = static_cast<int>(in.Fixed(1));
                    const int size = PointerSize(encoding);
                    if (size == 0) {
                        return common;
                    }
                    if (encoding == kPcRelative4 || encoding == kIndirectPcRelative4) {
                        common.Personality = in.At();
                    }
                    in.Skip(static_cast<uint64_t>(size));
                    break;
                }
                // These letters carry no data.
                case 'S':
                case 'B':
                    break;
                default:
                    return common;  // unknown data follows: nothing is sure
            }
        }
    } else if (augmentation != augmentationEnd) {
        return common;
    }
    common.Readable = in.Ok();
    return common;
}

void TEhFrameSites::Index() {
    int64_t at = fFrame.Offset;
    // The loop stops at a bad length or a zero one, since a length below 4 leaves no room for an
    // id.
    while (fFrame.Size > 0 && fFrame.End() - at >= 8 && fRecords.size() < kMaxRecords) {
        const uint64_t length = GetLe(fOld + at, 4);
        // A zero length ends the table; the 64-bit format is not read.
        if (length < 4 || length > static_cast<uint64_t>(fFrame.End() - at - 4)) {
            break;
        }
        const int64_t end = at + 4 + static_cast<int64_t>(length);
        fRecords.push_back({at, end});
        // An id of 0 marks a common record; any other id belongs to a frame description.
        if (GetLe(fOld + at + 4, 4) == 0) {
            fCommons.push_back(ReadCommon(at, end));
        }
        at = end;
    }
}

const TEhFrameSites::TCommon* TEhFrameSites::CommonAt(int64_t at) const {
    const auto found =
        std::lower_bound(fCommons.begin(), fCommons.end(), at,
                         [](const TCommon& c, int64_t value) { return c.At < value; });
    // Only an exact match on the record's start, and only one read in full, is returned.
    return found != fCommons.end() && found->At == at && found->Readable ? &*found : nullptr;
}

void TEhFrameSites::QueueRelative(int64_t at) {
    // Pc-relative values need the field's own loaded address; without one, no site is queued.
    const std::optional<int64_t> address = fSegments.AddressOf(at);
    if (address) {
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(GetLe(fOld + at, 4)));
        fQueue.push_back({at, 4, TSiteRule::Relative, *address + value, 0});
    }
}

void TEhFrameSites::QueueRecord(size_t index) {
    const TRecord& record = fRecords[index];
    const uint64_t id = GetLe(fOld + record.At + 4, 4);
    // A common record's only possible site is its personality pointer, and only if ReadCommon
    // found it in a 4-byte pc-relative encoding.
    if (id == 0) {
        const TCommon* common = CommonAt(record.At);
        if (common != nullptr && common->Personality != 0) {
            QueueRelative(common->Personality);
        }
        return;
    }
    const int64_t pointerAt = record.At + 4;
    // The id counts back from its own field. Example: a record at 2000 with id 40 names the common
    // record at 2004 - 40 = 1964.
    const int64_t commonAt = pointerAt - static_cast<int64_t>(id);
    const TCommon* common = CommonAt(commonAt);
    if (common == nullptr) {
        return;
    }
    // This site is queued even when no code pointer is read after it.
    fQueue.push_back({pointerAt, 4, TSiteRule::BackFromSite, commonAt, 0});
    const int size = PointerSize(common->CodeEncoding);
    // The start of the code and the length of its range come one after the other, each of the
    // common record's pointer size, so the record must hold 8 + 2 * size bytes.
    if (size == 0 || record.End - record.At < 8 + 2 * size) {
        return;
    }
    if (common->CodeEncoding == kPcRelative4) {
        QueueRelative(record.At + 8);
    }
    // The augmentation data's length is skipped; when the common record gives a 4-byte pc-relative
    // data encoding, the pointer read next is queued.
    if (common->Augmented && common->DataEncoding == kPcRelative4) {
        TByteCursor in(fOld, record.At + 8 + 2 * size, record.End);
        in.SkipLeb();
        if (in.Ok() && record.End - in.At() >= 4) {
            QueueRelative(in.At());
        }
    }
}

void TEhFrameSites::Seek(int64_t from, int64_t end) {
    fFrom = from;
    fEnd = end;
    fQueue.clear();
    fQueued = 0;
    const auto after =
        std::upper_bound(fRecords.begin(), fRecords.end(), from,
                         [](int64_t value, const TRecord& r) { return value < r.At; });
    // Starts at the last record beginning at or before from, since a record that straddles from
    // may hold sites after it.
    fRecord = after == fRecords.begin() ? 0 : static_cast<size_t>(after - fRecords.begin()) - 1;
}

bool TEhFrameSites::Next(TSite& site) {
    for (;;) {
        while (fQueued < fQueue.size()) {
            const TSite& queued = fQueue[fQueued++];
            if (queued.At >= fFrom && queued.At + queued.Width <= fEnd) {
                site = queued;
                return true;
            }
        }
        fQueue.clear();
        fQueued = 0;
        // Records starting at or after fEnd hold no site in the range.
        if (fRecord >= fRecords.size() || fRecords[fRecord].At >= fEnd) {
            return false;
        }
        QueueRecord(fRecord++);
    }
}

}  // namespace km
