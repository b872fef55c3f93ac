#include "common/delta/DiffMatcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/base/KmException.h"

namespace km {
namespace {

// The length of the common prefix of a and b, at most limit bytes, 8 at a
// time.
int64_t CommonPrefix(const unsigned char* a, const unsigned char* b, int64_t limit) {
    int64_t i = 0;
    while (limit - i >= 8) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            return i + __builtin_ctzll(x ^ y) / 8;
        }
        i += 8;
    }
    while (i < limit && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// The new file is matched in this many parts side by side, when it is large
// enough for that to pay (a fixed number, so that a patch does not depend
// on the machine that made it); each part starts afresh, which costs a
// step or two where they meet.
constexpr int kParts = 2;
constexpr int64_t kMinPart = 512 << 10;

// The suffix array of the base and, for each pair of leading bytes, where
// the suffixes that begin with it start.
class TSuffixIndex {
  public:
    explicit TSuffixIndex(std::string_view base)
        : fOld(reinterpret_cast<const unsigned char*>(base.data())),
          fOldSize(static_cast<int64_t>(base.size())) {
        if (fOldSize > 0) {
            fSuffixes.resize(static_cast<size_t>(fOldSize));
            if (divsufsort(fOld, fSuffixes.data(), static_cast<saidx_t>(fOldSize)) != 0) {
                throw Exception("The suffix sort failed");
            }
            IndexPairs();
        }
    }

    // The longest match of newPart (its bytes from newAt on) in the base;
    // its position to pos. A binary search that skips what both bounds
    // already share with the new bytes.
    int64_t Search(const unsigned char* newPart, int64_t newSize, int64_t newAt,
                   int64_t& pos) const {
        if (fOldSize == 0) {
            pos = 0;
            return 0;
        }
        const auto matchLength = [&](int64_t oldAt, int64_t at) {
            return CommonPrefix(fOld + oldAt, newPart + at,
                                std::min(fOldSize - oldAt, newSize - at));
        };
        int64_t low = 0;
        int64_t high = fOldSize - 1;
        if (newSize - newAt >= 2) {
            const unsigned pair = (unsigned{newPart[newAt]} << 8) | newPart[newAt + 1];
            if (fPairs[pair + 1] > fPairs[pair]) {
                low = fPairs[pair];
                high = fPairs[pair + 1] - 1;
            }
        }
        int64_t lowLength = matchLength(fSuffixes[static_cast<size_t>(low)], newAt);
        int64_t highLength = matchLength(fSuffixes[static_cast<size_t>(high)], newAt);
        while (high - low >= 2) {
            const int64_t mid = low + (high - low) / 2;
            const int64_t at = fSuffixes[static_cast<size_t>(mid)];
            const int64_t known = std::min(lowLength, highLength);
            const int64_t length = known + matchLength(at + known, newAt + known);
            const int64_t limit = std::min(fOldSize - at, newSize - newAt);
            if (length < limit && fOld[at + length] < newPart[newAt + length]) {
                low = mid;
                lowLength = length;
            } else {
                high = mid;
                highLength = length;
            }
        }
        pos = lowLength > highLength ? fSuffixes[static_cast<size_t>(low)]
                                     : fSuffixes[static_cast<size_t>(high)];
        return std::max(lowLength, highLength);
    }

  private:
    // A suffix of one byte counts as that byte and 0, before which it
    // sorts anyway.
    void IndexPairs() {
        fPairs.assign(65537, 0);
        for (int64_t at = 0; at < fOldSize; ++at) {
            const unsigned pair =
                (unsigned{fOld[at]} << 8) | (at + 1 < fOldSize ? fOld[at + 1] : 0);
            ++fPairs[pair + 1];
        }
        for (size_t i = 1; i < fPairs.size(); ++i) {
            fPairs[i] += fPairs[i - 1];
        }
    }

    const unsigned char* fOld;
    int64_t fOldSize;
    std::vector<saidx_t> fSuffixes;
    std::vector<int64_t> fPairs;
};

// The approximate matching of bsdiff 4 over one part of the new file: for
// each position, the longest exact match in the base, extended forwards and
// backwards while at least half the bytes agree.
class TMatcher {
  public:
    TMatcher(const TSuffixIndex& index, std::string_view base, std::string_view part)
        : fIndex(index),
          fOld(reinterpret_cast<const unsigned char*>(base.data())),
          fOldSize(static_cast<int64_t>(base.size())),
          fNew(reinterpret_cast<const unsigned char*>(part.data())),
          fNewSize(static_cast<int64_t>(part.size())) {}

    // The steps of the part, positions in it counted from partAt in the new
    // file, which is first taken as lying at the same offset in the base.
    std::vector<TMatchStep> Run(int64_t partAt) {
        std::vector<TMatchStep> steps;
        TScan at;
        at.lastPos = std::min(partAt, fOldSize);
        at.lastOffset = at.lastPos;
        while (at.scan < fNewSize) {
            if (!FindMatch(at)) {
                continue;
            }
            int64_t lenF = ForwardLength(at);
            int64_t lenB = at.scan < fNewSize ? BackwardLength(at) : 0;
            if (at.lastScan + lenF > at.scan - lenB) {
                SplitOverlap(at, lenF, lenB);
            }
            const int64_t extra = (at.scan - lenB) - (at.lastScan + lenF);
            if (lenF > 0 || extra > 0) {
                steps.push_back({at.lastPos, partAt + at.lastScan, lenF, extra});
            }
            at.lastScan = at.scan - lenB;
            at.lastPos = at.pos - lenB;
            at.lastOffset = at.pos - at.scan;
        }
        return steps;
    }

  private:
    // Where the matching stands: the exact match found last (len bytes at
    // scan, in the base at pos), and where the step before it ended.
    struct TScan {
        int64_t scan = 0;
        int64_t len = 0;
        int64_t pos = 0;
        int64_t lastScan = 0;
        int64_t lastPos = 0;
        int64_t lastOffset = 0;
    };

    // Moves on past the match found last to the next exact match that does
    // better than the base at the last step's offset (by more than 8 bytes,
    // or in every byte where that agrees in fewer), or to the end; false
    // when the match found only goes on as the last step does, and the
    // search goes on past it.
    bool FindMatch(TScan& at) const {
        int64_t scan = at.scan + at.len;
        int64_t len = at.len;
        int64_t pos = at.pos;
        const int64_t lastOffset = at.lastOffset;
        int64_t oldScore = 0;
        int64_t scsc = scan;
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
        at.scan = scan;
        at.len = len;
        at.pos = pos;
        return !(len == oldScore && scan != fNewSize);
    }

    // How far the last step extends forwards while at least half its bytes
    // agree with the base.
    int64_t ForwardLength(const TScan& at) const {
        int64_t lenF = 0;
        for (int64_t i = 0, s = 0, best = 0;
             at.lastScan + i < at.scan && at.lastPos + i < fOldSize;) {
            if (fOld[at.lastPos + i] == fNew[at.lastScan + i]) {
                ++s;
            }
            ++i;
            if (s * 2 - i > best * 2 - lenF) {
                best = s;
                lenF = i;
            }
        }
        return lenF;
    }

    // How far the new match extends backwards the same way.
    int64_t BackwardLength(const TScan& at) const {
        int64_t lenB = 0;
        for (int64_t i = 1, s = 0, best = 0; at.scan >= at.lastScan + i && at.pos >= i; ++i) {
            if (fOld[at.pos - i] == fNew[at.scan - i]) {
                ++s;
            }
            if (s * 2 - i > best * 2 - lenB) {
                best = s;
                lenB = i;
            }
        }
        return lenB;
    }

    // Where the two extensions overlap, the place between them that leaves
    // the most agreeing bytes to either side.
    void SplitOverlap(const TScan& at, int64_t& lenF, int64_t& lenB) const {
        const int64_t overlap = (at.lastScan + lenF) - (at.scan - lenB);
        int64_t s = 0;
        int64_t best = 0;
        int64_t lenS = 0;
        for (int64_t i = 0; i < overlap; ++i) {
            if (fNew[at.lastScan + lenF - overlap + i] == fOld[at.lastPos + lenF - overlap + i]) {
                ++s;
            }
            if (fNew[at.scan - lenB + i] == fOld[at.pos - lenB + i]) {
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

    int64_t Search(int64_t newAt, int64_t& pos) const {
        return fIndex.Search(fNew, fNewSize, newAt, pos);
    }

    const TSuffixIndex& fIndex;
    const unsigned char* fOld;
    int64_t fOldSize;
    const unsigned char* fNew;
    int64_t fNewSize;
};

}  // namespace

std::vector<TMatchStep> MatchFiles(std::string_view base, std::string_view target) {
    const TSuffixIndex index(base);
    const size_t parts = target.size() >= kParts * kMinPart ? kParts : 1;
    std::vector<std::vector<TMatchStep>> found(parts);
    const auto match = [&](size_t part) {
        const size_t from = target.size() * part / parts;
        const size_t to = target.size() * (part + 1) / parts;
        found[part] =
            TMatcher(index, base, target.substr(from, to - from)).Run(static_cast<int64_t>(from));
    };
    std::vector<std::thread> threads;
    for (size_t part = 1; part < parts; ++part) {
        threads.emplace_back(match, part);
    }
    match(0);
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<TMatchStep> steps;
    for (const std::vector<TMatchStep>& part : found) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

}  // namespace km
