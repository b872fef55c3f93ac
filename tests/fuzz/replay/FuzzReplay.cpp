// Runs one fuzz target over every input of its corpus in the tree: the
// seeds, and every input that ever made it fail (regressions). A target
// that breaks its rules aborts, which fails this test with the input named
// on the line before; one that merely returns an unexpected value fails it
// here. No fuzzing engine is needed: the suites of every preset replay.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> Inputs(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> inputs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

size_t Replay(const std::filesystem::path& folder) {
    const std::vector<std::filesystem::path> inputs = Inputs(folder);
    for (const std::filesystem::path& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_FALSE(in.bad()) << input;
        // Said first: an input that aborts the target ends the program here.
        std::cerr << "replaying " << input.string() << std::endl;
        EXPECT_EQ(
            0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << input;
    }
    return inputs.size();
}

TEST(FuzzReplay, EveryCorpusInputRunsClean) {
    if (LLVMFuzzerInitialize != nullptr) {
        int argc = 0;
        char** argv = nullptr;
        LLVMFuzzerInitialize(&argc, &argv);
    }
    const std::filesystem::path corpus = KM_FUZZ_CORPUS;
    EXPECT_GT(Replay(corpus / "seeds"), 0u) << "no seeds in " << corpus;
    Replay(corpus / "regressions");
}

}  // namespace
