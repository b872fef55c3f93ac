// Both patch methods on file pairs of every shape, and patches of the diff
// method that lie, point elsewhere or never end.

#include "common/delta/DiffPatch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/delta/ZstdPatch.h"
#include "common/files/UniqueFd.h"
#include "support/ProgramLike.h"

namespace {

std::string Random(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

km::TUniqueFd Memory(const std::string& bytes) {
    km::TUniqueFd fd(::memfd_create("patch", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Applies patch to base by method; "" and out, or why not.
std::string Apply(bool diff, const std::string& base, const std::string& patch, int64_t size,
                  std::string& out) {
    const km::TUniqueFd in = Memory(patch);
    ::lseek(in.Get(), 0, SEEK_SET);
    const km::TUniqueFd result(::memfd_create("out", MFD_CLOEXEC));
    out.clear();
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
        for (const bool diff : {true, false}) {
            const std::string patch =
                diff ? km::MakeDiffPatch(c.base, c.target) : km::MakeZstdPatch(c.base, c.target);
            std::string out;
            EXPECT_EQ(Apply(diff, c.base, patch, static_cast<int64_t>(c.target.size()), out), "")
                << (diff ? "diff" : "zstd");
            EXPECT_TRUE(out == c.target) << (diff ? "diff" : "zstd");
        }
    }
    // Where code moved, approximate matching is what pays.
    const std::string shifted = kmtest::Rebuilt(code, code.size() / 3, Random(37, 4));
    EXPECT_LT(km::MakeDiffPatch(code, shifted).size(), km::MakeZstdPatch(code, shifted).size());
}

// A patch assembled by hand: the header's fields and the streams as given.
std::string Assemble(int64_t size, const std::string& control, const std::string& diff,
                     const std::string& extra) {
    const auto frame = [](const std::string& bytes) {
        std::string out(ZSTD_compressBound(bytes.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
        return out;
    };
    const auto put = [](std::string& out, int64_t value) {
        out.append(reinterpret_cast<const char*>(&value), 8);
    };
    const std::string c = frame(control);
    const std::string d = frame(diff);
    std::string patch = "QBDIFF01";
    put(patch, size);
    put(patch, 0);
    put(patch, static_cast<int64_t>(c.size()));
    put(patch, static_cast<int64_t>(d.size()));
    put(patch, 0);
    return patch + c + d + frame(extra);
}

std::string Triple(int64_t diff, int64_t extra, int64_t step) {
    std::string out;
    for (const int64_t value : {diff, extra, step}) {
        out.append(reinterpret_cast<const char*>(&value), 8);
    }
    return out;
}

TEST(DiffPatch, APatchThatLiesIsRefusedUnread) {
    const std::string base = Random(1000, 6);
    const std::string good = Assemble(10, Triple(10, 0, 0), std::string(10, '\0'), "");
    std::string truncated = Assemble(10, Triple(0, 10, 0), "", std::string(10, 'x'));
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

}  // namespace
