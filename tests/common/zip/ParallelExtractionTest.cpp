// Unpacking on several threads gives what unpacking one entry after another
// gives: the same files, folders, modes and times, and, where an entry is
// damaged, the same error and nothing more on the disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/files/Dir.h"
#include "common/files/FileSystem.h"
#include "common/files/UniqueFd.h"
#include "common/zip/KmZipper.h"
#include "support/FaultFileSystem.h"
#include "support/Sandbox.h"
#include "support/ZipFixture.h"

namespace fs = std::filesystem;
using kmtest::ZipEntrySpec;

namespace {

// Every entry below root: content ("/" for a folder), mode and
// modification time.
using Snapshot = std::map<std::string, std::tuple<std::string, mode_t, time_t>>;

// Walks root recursively and keys each entry by its path relative to root, so extractions into two
// different folders compare equal. lstat records a link itself rather than its target. A folder
// stores "/" and time 0, because creating entries inside a folder changes its time, and the
// threads create them in another order. A missing root gives an empty snapshot.
Snapshot Take(const fs::path& root) {
    Snapshot snapshot;
    if (!fs::exists(root)) {
        return snapshot;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        const bool folder = S_ISDIR(st.st_mode);
        snapshot[fs::relative(entry.path(), root).string()] = {
            folder ? "/" : kmtest::ReadTextFile(entry.path()), st.st_mode,
            folder ? 0 : st.st_mtime};
    }
    return snapshot;
}

// Text that deflates about as well as a package's files.
std::string Text(std::size_t size, uint32_t seed) {
    // Each step advances seed by a linear congruential rule. Bits 16 and up pick one of 5000
    // words, and the low three bits end a word with a line break one time in eight. The same size
    // and seed always give the same text, and resize cuts the last word so the length is exactly
    // size.
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += "word" + std::to_string((seed >> 16) % 5000) + ((seed & 7) == 0 ? "\n" : " ");
    }
    text.resize(size);
    return text;
}

uint32_t Crc32(const std::string& bytes) {
    // Bitwise CRC-32 as zip stores it: start from all ones, shift one bit at a time and invert at
    // the end. 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is xored in only then.
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The CRC field of the entry holding content, in both its headers, made
// wrong: its data is whole, its check fails.
void DamageCrc(const fs::path& archive, const std::string& content) {
    // The four bytes are laid out in the host's byte order and searched for in the archive. Xoring
    // the first byte with 0x55 keeps the length, so no offset in the archive moves.
    const uint32_t crc = Crc32(content);
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &crc, 4);
    std::string damaged = bytes;
    damaged[0] = static_cast<char>(damaged[0] ^ 0x55);
    ASSERT_EQ(kmtest::ReplaceBytes(archive, bytes, damaged), 2u);
}

struct TResult {
    std::string Error;
    unsigned Threads = 0;
};

// Creates target first, so both snapshots have a root even when extraction fails at once. A thrown
// EZipError becomes Error and leaves Threads at 0; on success Error stays empty.
TResult Extract(const fs::path& archive, const fs::path& target, unsigned threads,
                const std::string& password = {}) {
    fs::create_directories(target);
    const km::TUniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    TResult result;
    try {
        result.Threads = km::ExtractZipArchive(file.Get(), km::TDir::Open(target.string()),
                                               password, km::TExtractOptions{threads})
                             .Threads;
    } catch (const km::EZipError& e) {
        result.Error = e.what();
    }
    return result;
}

struct TCase {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Whether several threads take part.
    bool parallel;
};

// Many small files before and after what the case puts in the middle, so
// that the threads overtake each other.
std::vector<ZipEntrySpec> Around(std::vector<ZipEntrySpec> middle) {
    // Forty files of 2000 to 13700 bytes (2000 + 300 × 39) come first. Forty more of 3000 bytes,
    // spread over folders d0 to d4 with alternating modes and mtimes 100 seconds apart, come
    // after, so a mode or time given to the wrong file shows in the snapshot.
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < 40; ++i) {
        entries.emplace_back("pkg/before/f" + std::to_string(i) + ".txt",
                             Text(2000 + 300 * static_cast<std::size_t>(i), i));
    }
    for (ZipEntrySpec& entry : middle) {
        entries.push_back(std::move(entry));
    }
    for (int i = 0; i < 40; ++i) {
        entries.push_back(
            ZipEntrySpec("pkg/after/d" + std::to_string(i % 5) + "/g" + std::to_string(i) + ".txt",
                         Text(3000, 100 + i))
                .WithUnixMode(i % 2 == 0 ? 0100755 : 0100644)
                .WithMTime(1'300'000'000 + i * 100));
    }
    return entries;
}

// Larger than any thread's in-memory bound; repeated, so that it deflates
// quickly.
std::string Large() {
    // Whole 16 KiB blocks are appended until the size exceeds km::kInflateInMemoryMax; with <=, a
    // bound that is an exact multiple of the block still gets one more block.
    const std::string block = Text(std::size_t{16} << 10, 7);
    std::string large;
    while (large.size() <= km::kInflateInMemoryMax) {
        large += block;
    }
    return large;
}

// Built once and shared, so every case and the full-disk test write the same bytes.
const std::string kLarge = Large();
const std::string kMiddle = Text(60000, 9);

const TCase kCases[] = {
    {"no entries",
     [](const fs::path& a) {
         kmtest::WriteTextFile(a, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
     },
     false},
    {"one entry",
     [](const fs::path& a) {
         kmtest::WriteZip(a, {{"only.txt", Text(9000, 1)}});
     },
     false},
    {"entries larger than the in-memory bound",
     [](const fs::path& a) {
         kmtest::WriteZip(a, Around({ZipEntrySpec("pkg/large.dat", kLarge),
                                     ZipEntrySpec("pkg/large-stored.dat", kLarge).AsStored()}));
     },
     true},
    {"folders only",
     [](const fs::path& a) {
         kmtest::WriteZip(a, {{"a/"}, {"a/b/"}, {"a/b/c/"}, {"d/"}, {"d\\e\\"}});
     },
     false},
    {"a deep tree",
     [](const fs::path& a) {
         // Each file sits one level deeper than the last, 40 levels in all, so extraction must
         // create a long chain of parent folders.
         std::vector<ZipEntrySpec> entries;
         std::string path = "deep";
         for (int i = 0; i < 40; ++i) {
             path += "/level" + std::to_string(i);
             entries.emplace_back(path + "/file.txt", Text(500, i));
         }
         kmtest::WriteZip(a, entries);
     },
     true},
    {"a damaged entry in the middle (in-memory inflate)",
     [](const fs::path& a) {
         kmtest::WriteZip(a, Around({ZipEntrySpec("pkg/damaged.txt", kMiddle)}));
         DamageCrc(a, kMiddle);
     },
     true},
    {"a damaged large entry in the middle (streamed)",
     [](const fs::path& a) {
         kmtest::WriteZip(a, Around({ZipEntrySpec("pkg/damaged.dat", kLarge)}));
         DamageCrc(a, kLarge);
     },
     true},
    {"an unsafe name in the middle",
     [](const fs::path& a) {
         // From a target such as dir/in-order, ../evil.txt would land at dir/evil.txt, which is
         // checked after every case.
         kmtest::WriteZip(a, Around({{"../evil.txt", "evil"}}));
     },
     true},
    {"a wrong password in the middle",
     [](const fs::path& a) {
         // Extract is always given the password "secret", so this entry's password never matches.
         kmtest::WriteZip(a,
                          Around({ZipEntrySpec("pkg/secret.txt", kMiddle).WithPassword("other")}));
     },
     true},
    {"one name twice (the later wins)",
     [](const fs::path& a) {
         // Written as f3.tx_ and renamed in both headers to f3.txt, a name of the same length, so
         // the archive holds pkg/before/f3.txt twice: first from Around, then with "replaced".
         kmtest::WriteZip(a, Around({{"pkg/before/f3.tx_", "replaced"}}));
         ASSERT_EQ(kmtest::ReplaceBytes(a, "f3.tx_", "f3.txt"), 2u);
     },
     false},
};

TEST(ParallelExtraction, GivesWhatExtractingInOrderGives) {
    kmtest::TempDir dir;
    const fs::path archive = dir.Path() / "package.zip";
    // One archive path is rewritten for each case, and both targets are removed first, so nothing
    // left by the previous case enters the snapshots.
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.what);
        c.make(archive);
        const fs::path inOrder = dir.Path() / "in-order";
        const fs::path parallel = dir.Path() / "parallel";
        fs::remove_all(inOrder);
        fs::remove_all(parallel);
        const TResult one = Extract(archive, inOrder, 1, "secret");
        const TResult several = Extract(archive, parallel, 3, "secret");
        EXPECT_EQ(several.Error, one.Error);
        EXPECT_EQ(Take(parallel), Take(inOrder));
        if (several.Error.empty()) {
            // Only on success, since Threads is 0 after an error.
            EXPECT_EQ(several.Threads > 1, c.parallel) << several.Threads;
        }
        EXPECT_FALSE(fs::exists(dir.Path() / "evil.txt"));
    }
}

// A disk that fills up at any write: the extraction fails with the disk's
// error, and every file it leaves is whole.
TEST(ParallelExtraction, AFullDiskAtAnyWriteLeavesNoFileHalfWritten) {
    kmtest::TempDir dir;
    const fs::path archive = dir.Path() / "package.zip";
    const std::vector<ZipEntrySpec> entries = Around({ZipEntrySpec("pkg/large.dat", kLarge)});
    kmtest::WriteZip(archive, entries);
    std::map<std::string, std::string> content;
    for (const ZipEntrySpec& entry : entries) {
        content[entry.Name] = entry.Content;
    }
    kmtest::TFaultFileSystem counting;
    {
        const km::TFileSystemScope scope(counting);
        // A counting run gives the number of writes a whole extraction makes; the scope ends
        // before the count is read.
        ASSERT_EQ(Extract(archive, dir.Path() / "clean", 3).Error, "");
    }
    const int writes = counting.Calls(kmtest::TFsOp::Write);
    ASSERT_GT(writes, 80);
    // Every seventh write, from the first (1, 8, 15, …), fails with ENOSPC in a fresh run into an
    // emptied target.
    for (int nth = 1; nth <= writes; nth += 7) {
        SCOPED_TRACE("write #" + std::to_string(nth));
        const fs::path target = dir.Path() / "full";
        fs::remove_all(target);
        kmtest::TFaultFileSystem failing;
        failing.FailAt(kmtest::TFsOp::Write, nth, ENOSPC, true);
        TResult result;
        {
            const km::TFileSystemScope scope(failing);
            result = Extract(archive, target, 3);
        }
        EXPECT_NE(result.Error.find(std::strerror(ENOSPC)), std::string::npos) << result.Error;
        // Entry names use slashes, as the snapshot's relative paths do, so each file left behind
        // is compared with the content of the entry of that name.
        for (const auto& [path, entry] : Take(target)) {
            if (std::get<0>(entry) != "/") {
                EXPECT_EQ(std::get<0>(entry), content[path]) << path;
            }
        }
    }
}

}  // namespace
