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
        int64_t scan = 0;
        int64_t len = 0;
        int64_t pos = 0;
        int64_t lastScan = 0;
        int64_t lastPos = std::min(partAt, fOldSize);
        int64_t lastOffset = lastPos;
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
            const int64_t extra = (scan - lenB) - (lastScan + lenF);
            if (lenF > 0 || extra > 0) {
                steps.push_back({lastPos, partAt + lastScan, lenF, extra});
            }
            lastScan = scan - lenB;
            lastPos = pos - lenB;
            lastOffset = pos - scan;
        }
        return steps;
    }

  private:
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
