// Both patch methods on file pairs of every shape, and patches of the diff
// method (either version) that lie, point elsewhere or never end.

#include "common/delta/DiffPatch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/delta/LittleEndian.h"
#include "common/delta/ProgramLayout.h"
#include "common/delta/ZstdPatch.h"
#include "common/files/UniqueFd.h"
#include "support/ProgramLike.h"
#include "support/ProgramModel.h"

namespace {

// The generator is seeded, so one seed always yields the same bytes; the cases rely on this when
// they rebuild a text from the same seed.
std::string Random(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

km::TUniqueFd Memory(const std::string& bytes) {
    // memfd_create gives an anonymous in-memory file, so patches and results need no path on disk.
    km::TUniqueFd fd(::memfd_create("patch", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Applies patch to base by method; "" and out, or why not.
std::string Apply(bool diff, const std::string& base, const std::string& patch, int64_t size,
                  std::string& out) {
    // The write leaves the descriptor's offset at the patch's end, so it is rewound before the
    // patch is read from it.
    const km::TUniqueFd in = Memory(patch);
    ::lseek(in.Get(), 0, SEEK_SET);
    const km::TUniqueFd result(::memfd_create("out", MFD_CLOEXEC));
    out.clear();
    // Each piece of the result that the method hands back is appended, so out holds the bytes the
    // method produced.
    const auto collect = [&](const char* data, size_t count) { out.append(data, count); };
    return diff ? km::ApplyDiffPatch(base, in.Get(), result.Get(), size, collect)
                : km::ApplyZstdPatch(base, in.Get(), result.Get(), size, collect);
}

TEST(DiffPatch, BothMethodsRebuildEveryShapeOfChange) {
    const std::string code = kmtest::ProgramLike(20000, 1);
    const std::string data = Random(100000, 2);
    const struct {
        const char* name;
        std::string base;
        std::string target;
    } cases[] = {
        {"identical", code, code},
        {"appended", code, code + Random(3000, 3)},
        {"shifted code", code, kmtest::Rebuilt(code, code.size() / 3, Random(37, 4))},
        {"random", data, Random(100000, 5)},
        {"empty base", "", data},
        {"empty target", data, ""},
        {"both empty", "", ""},
        {"grown", data.substr(0, 50000), data},
        {"shrunk", data, data.substr(20000, 50000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs through both methods: the diff method and the zstd method.
        for (const bool diff : {true, false}) {
            const std::string patch =
                diff ? km::MakeDiffPatch(c.base, c.target) : km::MakeZstdPatch(c.base, c.target);
            std::string out;
            // The expected size is the target's, so a patch that makes any other count of bytes
            // would be refused.
            EXPECT_EQ(Apply(diff, c.base, patch, static_cast<int64_t>(c.target.size()), out), "")
                << (diff ? "diff" : "zstd");
            EXPECT_TRUE(out == c.target) << (diff ? "diff" : "zstd");
        }
    }
    // Where code moved, approximate matching is what pays.
    const std::string shifted = kmtest::Rebuilt(code, code.size() / 3, Random(37, 4));
    // A block of 37 bytes inserted at a third of the code shifts everything after it. This shifted
    // text is rebuilt from the same seeds as the case above.
    EXPECT_LT(km::MakeDiffPatch(code, shifted).size(), km::MakeZstdPatch(code, shifted).size());
}

std::string Frame(const std::string& bytes) {
    // ZSTD_compressBound is the worst-case size of the frame, and the buffer is then cut to the
    // length ZSTD_compress reports, at level 3.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
    return out;
}

// A patch of the first version assembled by hand: the header's fields and
// the streams as given.
std::string Assemble(int64_t size, const std::string& control, const std::string& diff,
                     const std::string& extra) {
    const std::string c = Frame(control);
    const std::string d = Frame(diff);
    // The first-version header is the magic string and five little-endian 64-bit fields: the size,
    // a zero, the control frame's length, the diff frame's length and another zero. The extra
    // frame has no length field and runs to the end.
    std::string patch = "QBDIFF01";
    km::PutLe64(patch, size);
    km::PutLe64(patch, 0);
    km::PutLe64(patch, static_cast<int64_t>(c.size()));
    km::PutLe64(patch, static_cast<int64_t>(d.size()));
    km::PutLe64(patch, 0);
    return patch + c + d + Frame(extra);
}

// The fields of a patch of the second version, and its streams before
// compression (the layout frame as it is).
struct TPatch2 {
    int64_t Size = 0;
    int64_t Flags = 0;
    // Taken as given, not compressed by Assemble2, so a test can put any bytes here.
    std::string LayoutFrame;
    std::string Control;
    std::string Diff;
    std::string Extra;
    // The header's last field; any value but zero makes the patch refused, as the cases below
    // show.
    int64_t Other = 0;
};

std::string Assemble2(const TPatch2& p) {
    const std::string c = Frame(p.Control);
    const std::string d = Frame(p.Diff);
    // The second-version header has six fields: the size and flags at offsets 8 and 16, the layout
    // frame's length at 24, the control and diff frame lengths at 32 and 40, and Other at 48. The
    // header is 56 bytes in all.
    std::string patch = "QBDIFF02";
    for (const int64_t value :
         {p.Size, p.Flags, static_cast<int64_t>(p.LayoutFrame.size()),
          static_cast<int64_t>(c.size()), static_cast<int64_t>(d.size()), p.Other}) {
        km::PutLe64(patch, value);
    }
    return patch + p.LayoutFrame + c + d + Frame(p.Extra);
}

// A step of the second version's control stream.
std::string Step(uint64_t diff, uint64_t extra, int64_t seek) {
    std::string out;
    km::PutLeb(out, diff);
    km::PutLeb(out, extra);
    // The signed seek goes through ZigZag so that a negative value fits the unsigned LEB encoding.
    km::PutLeb(out, km::ZigZag(seek));
    return out;
}

// The layout of a program that is code from end to end, old and new.
km::TProgramLayout AllCode(int64_t oldSize, int64_t newSize) {
    km::TProgramLayout layout;
    // The single old segment and the single new segment each span their whole file, and the whole
    // old file is code.
    layout.OldSegments.push_back({0, oldSize, 0x1000, oldSize, true});
    layout.NewSegments.push_back({0, newSize, 0x1000, newSize, true});
    layout.OldCode.push_back({0, oldSize});
    return layout;
}

std::string Triple(int64_t diff, int64_t extra, int64_t step) {
    std::string out;
    for (const int64_t value : {diff, extra, step}) {
        // Each value's in-memory 8 bytes are copied as they are, giving a first-version control
        // triple of diff length, extra length and seek.
        out.append(reinterpret_cast<const char*>(&value), 8);
    }
    return out;
}

TEST(DiffPatch, APatchThatLiesIsRefusedUnread) {
    const std::string base = Random(1000, 6);
    // Ten difference bytes of zero over the base's first ten bytes leave those bytes as they are.
    const std::string good = Assemble(10, Triple(10, 0, 0), std::string(10, '\0'), "");
    std::string truncated = Assemble(10, Triple(0, 10, 0), "", std::string(10, 'x'));
    // Dropping the last 4 bytes cuts the extra frame short.
    truncated.resize(truncated.size() - 4);
    std::string lyingLength = good;
    lyingLength[24] = 0x7f;  // the control stream's length beyond the file
    const struct {
        const char* name;
        std::string patch;
        int64_t size;
        const char* why;
    } cases[] = {
        {"the sound patch", good, 10, ""},
        {"another size than the manifest's", good, 11, "the patch's sizes lie"},
        {"a stream longer than the file", lyingLength, 10, "the patch's sizes lie"},
        {"not a patch", "QBZSTD01" + good.substr(8), 10, "not a diff patch"},
        {"cut short", truncated, 10, "ends early"},
        {"differences beyond the base's end",
         Assemble(1010, Triple(1010, 0, 0), std::string(1010, '\0'), ""), 1010,
         "outside the files"},
        {"a seek before the base's start",
         Assemble(20, Triple(10, 0, -20) + Triple(10, 0, 0), std::string(20, '\0'), ""), 20,
         "outside the files"},
        {"more than the file", Assemble(10, Triple(0, 20, 0), "", std::string(20, 'x')), 10,
         "outside the files"},
        // Millions of empty steps from a few bytes: refused, not run through.
        {"a bomb of empty steps", Assemble(10, std::string(24 << 20, '\0'), "", ""), 10,
         "no progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const std::string why = Apply(true, base, c.patch, c.size, out);
        if (std::string(c.why).empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

TEST(DiffPatch, APatchOfTheSecondVersionThatLiesIsRefused) {
    const std::string base = Random(1000, 7);
    const std::string layout = Frame(km::WriteProgramLayout(AllCode(1000, 10)));
    const TPatch2 good{10, 0, layout, Step(10, 0, 0), std::string(10, '\0'), "", 0};
    // Each case starts from a copy of the sound patch and changes one thing.
    const auto with = [&](const std::function<void(TPatch2&)>& change) {
        TPatch2 patch = good;
        change(patch);
        return Assemble2(patch);
    };
    TPatch2 extra = good;
    extra.Control = Step(0, 10, 0);
    extra.Extra = std::string(10, 'x');
    std::string truncated = Assemble2(extra);
    truncated.resize(truncated.size() - 4);
    km::TProgramLayout outside = AllCode(1000, 10);
    // The old segment ends one byte past the 1000-byte base.
    outside.OldSegments[0].FileSize = 1001;
    km::TProgramLayout overlapping = AllCode(1000, 10);
    // Sections are indexed by their kind. This debugging-information range lies inside the code,
    // which spans the whole base.
    overlapping.OldSections[static_cast<size_t>(km::TSectionKind::DebugInfo)] = {500, 100};
    km::TProgramLayout tooMany = AllCode(1000, 10);
    // One segment more than kMaxLayoutRanges allows, each a copy of the first.
    tooMany.OldSegments.resize(km::kMaxLayoutRanges + 1, tooMany.OldSegments[0]);
    // Steps of one byte each, all from the base's first byte: more than a
    // patch that predicts may hold.
    std::string manySteps;
    for (int i = 0; i < 20000; ++i) {
        // Each step copies one byte and seeks back one, so every output byte comes from the base's
        // first byte.
        manySteps += Step(1, 0, -1);
    }
    const struct {
        const char* name;
        std::string patch;
        int64_t size;
        const char* why;
    } cases[] = {
        {"the sound patch", Assemble2(good), 10, ""},
        {"the sound patch without a layout", with([](TPatch2& p) { p.LayoutFrame.clear(); }), 10,
         ""},
        {"another size than the manifest's", Assemble2(good), 11, "the patch's sizes lie"},
        {"flags", with([](TPatch2& p) { p.Flags = 1; }), 10, "the patch's sizes lie"},
        {"a second difference stream", with([](TPatch2& p) { p.Other = 1; }), 10,
         "the patch's sizes lie"},
        {"a layout beyond its bound",
         with([](TPatch2& p) { p.LayoutFrame = Frame(Random(20 << 10, 11)); }), 10,
         "the patch's sizes lie"},
        {"a layout frame that unpacks beyond its bound",
         with([](TPatch2& p) { p.LayoutFrame = Frame(std::string(1 << 20, '\0')); }), 10,
         "layout lies"},
        {"a layout that is no frame", with([](TPatch2& p) { p.LayoutFrame = "layout"; }), 10,
         "layout lies"},
        {"a segment beyond the base",
         with([&](TPatch2& p) { p.LayoutFrame = Frame(km::WriteProgramLayout(outside)); }), 10,
         "layout lies"},
        {"code overlapping debugging information",
         with([&](TPatch2& p) { p.LayoutFrame = Frame(km::WriteProgramLayout(overlapping)); }), 10,
         "layout lies"},
        {"too many segments",
         with([&](TPatch2& p) { p.LayoutFrame = Frame(km::WriteProgramLayout(tooMany)); }), 10,
         "layout lies"},
        {"a number of eleven bytes",
         with([](TPatch2& p) { p.Control = std::string(10, '\xff') + '\x01' + p.Control; }), 10,
         "control stream lies"},
        {"a length beyond any file", with([](TPatch2& p) {
             p.Control.clear();
             // A diff length of 2^63, followed by zero extra and zero seek.
             km::PutLeb(p.Control, uint64_t{1} << 63);
             p.Control += std::string("\0\0", 2);
         }),
         10, "outside the files"},
        {"differences beyond the base's end", with([](TPatch2& p) {
             p.Size = 1010;
             p.LayoutFrame = Frame(km::WriteProgramLayout(AllCode(1000, 1010)));
             p.Control = Step(1010, 0, 0);
             p.Diff = std::string(1010, '\0');
         }),
         1010, "outside the files"},
        {"a seek before the base's start", with([](TPatch2& p) {
             p.Size = 20;
             p.LayoutFrame = Frame(km::WriteProgramLayout(AllCode(1000, 20)));
             p.Control = Step(10, 0, -20) + Step(10, 0, 0);
             p.Diff = std::string(20, '\0');
         }),
         20, "outside the files"},
        {"more steps than a prediction keeps", with([&](TPatch2& p) {
             p.Size = 20000;
             p.LayoutFrame = Frame(km::WriteProgramLayout(AllCode(1000, 20000)));
             p.Control = manySteps;
             p.Diff = std::string(20000, '\0');
         }),
         20000, "too many steps"},
        {"a bomb of empty steps", with([](TPatch2& p) { p.Control = std::string(3 << 20, '\0'); }),
         10, "no progress"},
        {"cut short", truncated, 10, "ends early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const std::string why = Apply(true, base, c.patch, c.size, out);
        if (std::string(c.why).empty()) {
            EXPECT_EQ(why, "");
            // Zero difference bytes over the base's first ten bytes give exactly those bytes back.
            EXPECT_EQ(out, base.substr(0, 10));
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// A layout that lies about where code, debugging information and tables
// lie makes predictions wrong, never reads outside the base: every such
// patch is refused or makes exactly as many bytes as the file has.
TEST(DiffPatch, ALayoutThatLiesCostsOnlyTheResult) {
    kmtest::TProgramModel model = kmtest::RandomProgram(100, 8);
    model.Debug = true;
    const std::string base = kmtest::Link(model);
    kmtest::InsertFunction(model, 50, kmtest::RandomFunction(model, "added", 9));
    const std::string target = kmtest::Link(model);
    const std::string patch = km::MakeDiffPatch(base, target);
    // The layout frame's length is read at offset 24 of a real second-version patch. The assertion
    // makes sure this linked program's patch carries a layout to replace.
    const int64_t layoutLength =
        km::GetLe64(reinterpret_cast<const unsigned char*>(patch.data()) + 24);
    ASSERT_GT(layoutLength, 0);
    const auto oldSize = static_cast<int64_t>(base.size());
    const auto newSize = static_cast<int64_t>(target.size());
    std::mt19937_64 random(10);
    const auto below = [&](int64_t bound) {
        // Uniform in [0, bound); a bound of zero or less gives 0.
        return bound > 0 ? static_cast<int64_t>(random() % static_cast<uint64_t>(bound)) : 0;
    };
    const auto range = [&](int64_t fileSize) {
        const int64_t at = below(fileSize);
        // The offset is within the file and the size is at least 1 and at most the bytes left from
        // there. For an empty file this gives {0, 1}.
        return km::TFileRange{at, below(fileSize - at) + 1};
    };
    for (int round = 0; round < 200; ++round) {
        km::TProgramLayout layout;
        for (auto* segments : {&layout.OldSegments, &layout.NewSegments}) {
            const int64_t fileSize = segments == &layout.OldSegments ? oldSize : newSize;
            // One to three random segments for each of the old and new files, each with a random
            // address, a size up to 4095 bytes larger, and a random flag.
            for (int64_t i = below(3) + 1; i > 0; --i) {
                const km::TFileRange r = range(fileSize);
                // Only cuts a size that runs past the file, as with an empty file, where {0, 1}
                // becomes a size of 0.
                const int64_t size = std::min(r.Size, fileSize - r.Offset);
                segments->push_back(
                    {r.Offset, size, below(int64_t{1} << 32), size + below(4096), below(2) == 0});
            }
        }
        // The ranges searched for references: disjoint pieces of the base,
        // each code or a section of some kind.
        std::vector<int64_t> cuts = {0, oldSize};
        for (int i = 0; i < 8; ++i) {
            cuts.push_back(below(oldSize));
        }
        // Eight random cuts plus 0 and the base's size, sorted, split the base into up to nine
        // adjacent pieces. These pieces are disjoint by construction.
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            // Empty pieces are skipped, and about a quarter of the others are skipped at random so
            // that gaps appear.
            if (cuts[i + 1] == cuts[i] || below(4) == 0) {
                continue;
            }
            const km::TFileRange piece{cuts[i], cuts[i + 1] - cuts[i]};
            const auto kind =
                static_cast<size_t>(below(static_cast<int64_t>(km::kSectionKinds) + 1));
            // A drawn value of kSectionKinds, one past the last kind, makes the piece code.
            if (kind == km::kSectionKinds) {
                layout.OldCode.push_back(piece);
            } else if (km::CarriesReferences(static_cast<km::TSectionKind>(kind)) &&
                       layout.OldSections[kind].Size == 0) {
                layout.OldSections[kind] = piece;
                layout.NewSections[kind] = range(newSize);
            }
        }
        for (size_t kind = 0; kind < km::kSectionKinds; ++kind) {
            if (!km::CarriesReferences(static_cast<km::TSectionKind>(kind))) {
                // Kinds that carry no references get random ranges in both files, which may
                // overlap code or each other.
                layout.OldSections[kind] = range(oldSize);
                layout.NewSections[kind] = range(newSize);
            }
        }
        // The first 24 bytes stay, the layout length is zeroed for now, and the three lengths
        // after it stay. The new layout frame then replaces the old one before the rest of the
        // patch.
        const std::string lying = patch.substr(0, 24) + std::string(8, '\0') +
                                  patch.substr(32, 24) + Frame(km::WriteProgramLayout(layout)) +
                                  patch.substr(56 + static_cast<size_t>(layoutLength));
        std::string withLength = lying;
        const std::string length = [&] {
            std::string bytes;
            // The new frame's length is the growth of the patch plus the old length. For example,
            // an old frame of 300 bytes and a new one of 420 make the patch 120 bytes longer, and
            // 120 + 300 = 420.
            km::PutLe64(bytes, static_cast<int64_t>(lying.size() - patch.size() + layoutLength));
            return bytes;
        }();
        withLength.replace(24, 8, length);
        std::string out;
        const std::string why = Apply(true, base, withLength, newSize, out);
        // Each round must either succeed with exactly the new file's size or be refused with a
        // reason that names the layout.
        if (why.empty()) {
            EXPECT_EQ(static_cast<int64_t>(out.size()), newSize) << "round " << round;
        } else {
            EXPECT_NE(why.find("layout lies"), std::string::npos) << why;
        }
    }
}

}  // namespace
