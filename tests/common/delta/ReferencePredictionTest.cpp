// Diff patches of rebuilt x86-64 programs: whatever moved, the patch
// rebuilds the new program exactly, and where a rebuild only moved what
// references point at, predicting the references makes the patch smaller
// than the same patch of the same bytes without predictions.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/delta/DiffPatch.h"
#include "common/files/UniqueFd.h"
#include "support/ProgramModel.h"

namespace {

using kmtest::TProgramModel;

// Applies patch to base; "" and out, or why not.
std::string Apply(const std::string& base, const std::string& patch, int64_t size,
                  std::string& out) {
    const km::TUniqueFd in(::memfd_create("patch", MFD_CLOEXEC));
    const km::TUniqueFd result(::memfd_create("out", MFD_CLOEXEC));
    EXPECT_EQ(::write(in.Get(), patch.data(), patch.size()), static_cast<ssize_t>(patch.size()));
    out.clear();
    return km::ApplyDiffPatch(base, in.Get(), result.Get(), size,
                              [&](const char* data, size_t count) { out.append(data, count); });
}

// Data items full of bytes that read as calls with plausible targets.
void CallLookalikes(TProgramModel& model) {
    for (std::string& item : model.Data) {
        for (size_t i = 0; i + 5 <= item.size(); i += 5) {
            item[i] = '\xe8';
            item.replace(i + 1, 4, "\x10\x00\x00\x00", 4);
        }
    }
}

TEST(ReferencePrediction, RebuiltProgramsComeBackExactlyAndSmaller) {
    const TProgramModel base = kmtest::RandomProgram(300, 1);
    const auto insert = [](TProgramModel& m) {
        kmtest::InsertFunction(m, 150, kmtest::RandomFunction(m, "added", 7));
    };
    const struct {
        const char* name;
        std::function<void(TProgramModel&)> old;
        std::function<void(TProgramModel&)> rebuild;
        bool smaller;  // whether predictions must make the patch smaller
    } cases[] = {
        {"code added in the middle", nullptr, insert, true},
        {"a moved function", nullptr,
         [](TProgramModel& m) { kmtest::MoveFunction(m, 20, m.Functions.size() - 1); }, true},
        {"a changed call target", nullptr,
         [](TProgramModel& m) {
             for (kmtest::TInstruction& instruction : m.Functions[100].Body) {
                 if (instruction.Kind == kmtest::TInstruction::TKind::Call) {
                     instruction.Target = (instruction.Target + 1) % m.Functions.size();
                     break;
                 }
             }
         },
         false},
        {"grown data", nullptr, [](TProgramModel& m) { m.Data[10] += std::string(40, 'x'); }, true},
        {"non-code bytes that look like calls", CallLookalikes,
         [&](TProgramModel& m) {
             CallLookalikes(m);
             insert(m);
         },
         true},
        {"code added, with debugging information", [](TProgramModel& m) { m.Debug = true; },
         [&](TProgramModel& m) {
             m.Debug = true;
             insert(m);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TProgramModel old = base;
        if (c.old) {
            c.old(old);
        }
        TProgramModel rebuilt = old;
        c.rebuild(rebuilt);
        size_t sizes[2] = {};
        for (const bool predicted : {true, false}) {
            old.OtherMachine = rebuilt.OtherMachine = !predicted;
            const std::string from = kmtest::Link(old);
            const std::string to = kmtest::Link(rebuilt);
            const std::string patch = km::MakeDiffPatch(from, to);
            std::string out;
            EXPECT_EQ(Apply(from, patch, static_cast<int64_t>(to.size()), out), "");
            EXPECT_TRUE(out == to) << (predicted ? "predicted" : "as it was");
            sizes[predicted ? 0 : 1] = patch.size();
        }
        // Where nothing but the moves differ, a third at most; elsewhere no
        // more than the layout the patch carries.
        if (c.smaller) {
            EXPECT_LT(sizes[0] * 3, sizes[1]) << sizes[0] << " against " << sizes[1];
        } else {
            EXPECT_LE(sizes[0], sizes[1] + 128) << sizes[0] << " against " << sizes[1];
        }
    }
}

// Bytes in data that look like calls are no references: with the code
// moved and the data the same, they cost nothing more than other data.
TEST(ReferencePrediction, DataThatLooksLikeCodeIsLeftAlone) {
    TProgramModel plain = kmtest::RandomProgram(300, 2);
    TProgramModel lookalikes = plain;
    CallLookalikes(lookalikes);
    size_t sizes[2] = {};
    for (TProgramModel* old : {&plain, &lookalikes}) {
        TProgramModel rebuilt = *old;
        kmtest::InsertFunction(rebuilt, 10, kmtest::RandomFunction(rebuilt, "added", 3));
        const std::string from = kmtest::Link(*old);
        const std::string to = kmtest::Link(rebuilt);
        sizes[old == &plain ? 0 : 1] = km::MakeDiffPatch(from, to).size();
    }
    EXPECT_LE(sizes[1], sizes[0] + 64) << sizes[1] << " against " << sizes[0];
}

// The debugging information of a rebuilt program (addresses, names in the
// string section, references between entries) moves with the code: it
// costs the patch little more than the new function's own entry.
TEST(ReferencePrediction, DebuggingInformationFollowsTheCode) {
    size_t sizes[2] = {};
    for (const bool debug : {false, true}) {
        TProgramModel old = kmtest::RandomProgram(300, 4);
        old.Debug = debug;
        TProgramModel rebuilt = old;
        kmtest::InsertFunction(rebuilt, 30, kmtest::RandomFunction(rebuilt, "added", 5));
        const std::string from = kmtest::Link(old);
        const std::string to = kmtest::Link(rebuilt);
        const std::string patch = km::MakeDiffPatch(from, to);
        std::string out;
        EXPECT_EQ(Apply(from, patch, static_cast<int64_t>(to.size()), out), "");
        EXPECT_TRUE(out == to);
        sizes[debug ? 1 : 0] = patch.size();
    }
    EXPECT_LE(sizes[1], sizes[0] + 160) << sizes[1] << " against " << sizes[0];
}

}  // namespace
