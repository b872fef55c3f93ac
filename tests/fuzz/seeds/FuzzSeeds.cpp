// Writes the seeds of every fuzz target into CORPUS/<target>/seeds/, made
// with the product's own writers (patches, manifests, descriptors, key
// lists, status files), the tests' archive fixtures and the fuzz keys, so
// that each seed is an input the product takes and the fuzzer starts deep
// inside each parser. Run by hand when a format changes; the seeds are kept
// in the tree. The seeds of a format no longer written (diff patches of the
// first version, "v1-*") were made by the publisher of their time and are
// kept as they are.
//
// Usage: fuzz_seeds CORPUS

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "DescriptorModel.h"
#include "common/crypto/Crypto.h"
#include "common/delta/DiffPatch.h"
#include "common/delta/ZstdPatch.h"
#include "quorbel/delta/DeltaManifest.h"
#include "quorbel/integrity/KeyList.h"
#include "quorbel/run/PracticeStatus.h"
#include "quorbel/run/RunRecord.h"
#include "support/FuzzInput.h"
#include "support/FuzzKeys.h"
#include "support/InstalledRelease.h"
#include "support/ProgramModel.h"
#include "support/ScratchFolder.h"
#include "support/ZipFixture.h"

namespace {

namespace fs = std::filesystem;

using kmfuzz::JoinParts;

// Set once by main before any seed writer runs; Seed builds every path below it.
fs::path gCorpus;

// Writes to CORPUS/target/seeds/name, creating folders as needed. trunc replaces a seed of the
// same name from an earlier run. good() after the write catches a failed open and a failed write
// alike, and the exception ends the run in main.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path folder = gCorpus / target / "seeds";
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) {
        throw std::runtime_error("cannot write " + (folder / name).string());
    }
}

std::string Sha256Hex(const std::string& bytes) {
    km::TSha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.FinalHex();
}

// Something like a program: calls and jumps (E8/E9 with displacements)
// between runs of other bytes, so that the diff patches take their
// executable path.
std::string Program(int version) {
    // 400 records of ten bytes, 4000 in all: an opcode byte (E8 every third record, E9 otherwise),
    // a four-byte displacement written lowest byte first on any host, then five fixed bytes. Only
    // records past 200 depend on version. For i = 201 the displacement is 4096 + 3216 + 32 = 7344
    // in version 1 and 7376 in version 2, so two versions share their first half.
    std::string code;
    for (int i = 0; i < 400; ++i) {
        code += static_cast<char>(i % 3 == 0 ? 0xE8 : 0xE9);
        const int displacement = 0x1000 + i * 16 + (i > 200 ? version * 32 : 0);
        for (int b = 0; b < 4; ++b) {
            code += static_cast<char>((displacement >> (8 * b)) & 0xFF);
        }
        code += "\x48\x89\xe5\x5d\xc3";
    }
    return code;
}

void PatchSeeds() {
    // The pairs cover ordinary text, program-like bytes, an empty base and an empty target.
    const std::string text1 = "Quorbel 1.0\nthe installed release\nwith some text in it\n";
    const std::string text2 = "Quorbel 1.1\nthe new release\nwith some text in it\nand more\n";
    const struct {
        const char* name;
        std::string base;
        std::string target;
    } pairs[] = {
        {"text", text1, text2},
        {"program", Program(1), Program(2)},
        {"from-nothing", "", text2},
        {"to-nothing", text1, ""},
    };
    // Each pair becomes a seed of the same name for both patch targets, with the base as the first
    // part and the patch from it as the second.
    for (const auto& pair : pairs) {
        Seed("zstd_patch", pair.name,
             JoinParts({pair.base, km::MakeZstdPatch(pair.base, pair.target)}));
        Seed("diff_patch", pair.name,
             JoinParts({pair.base, km::MakeDiffPatch(pair.base, pair.target)}));
    }
    // Small x86-64 programs, rebuilt: the patch carries their layout, and
    // applying it predicts their references, debugging information
    // included.
    kmtest::TProgramModel model = kmtest::RandomProgram(6, 42);
    // Debug is set before the first link, so both builds carry debugging information. The second
    // link lays out a model with a function inserted at 2 and function 0 moved to 4.
    model.Debug = true;
    const std::string before = kmtest::Link(model);
    kmtest::InsertFunction(model, 2, kmtest::RandomFunction(model, "added", 7));
    kmtest::MoveFunction(model, 0, 4);
    const std::string after = kmtest::Link(model);
    Seed("diff_patch", "elf-rebuilt", JoinParts({before, km::MakeDiffPatch(before, after)}));
}

qb::TDeltaItem FileItem(qb::TDeltaItem::TKind kind, const std::string& path,
                        const std::string& content, const std::string& base,
                        const std::string& entry) {
    // Mode and time are fixed, so the seed's bytes do not change between runs. Size and digest
    // come from content, and BaseSha256 stays empty when there is no base.
    qb::TDeltaItem item;
    item.Kind = kind;
    item.Path = path;
    item.Mode = 0644;
    item.MTime = 1796817600;  // 2026-12-09
    item.Size = static_cast<int64_t>(content.size());
    item.Sha256 = Sha256Hex(content);
    item.BaseSha256 = base.empty() ? std::string() : Sha256Hex(base);
    item.Entry = entry;
    return item;
}

qb::TDeltaItem FolderItem(const std::string& path) {
    // Only the path is set; kind and the other fields keep their defaults.
    qb::TDeltaItem item;
    item.Path = path;
    return item;
}

void DeltaSeeds() {
    using TKind = qb::TDeltaItem::TKind;
    const std::string type = kmfuzz::kDeltaType;
    const std::string program = kmfuzz::InstalledRelease().at("lib/libquorbel.so");
    const std::string readme = kmfuzz::InstalledRelease().at("readme.txt");
    const std::string newProgram = program + "version two, with more code\n";
    const std::string added = "a file new in this release\n";
    // The two releases differ only in how the program is rebuilt: a Patch item with a zstd patch,
    // or a Diff item with a diff patch. Both rebuild the installed program with one line appended.
    for (const bool diff : {false, true}) {
        qb::TDeltaManifest manifest;
        manifest.Type = type;
        manifest.Base = "20261209";
        manifest.Items = {
            FolderItem(type),
            FolderItem(type + "/lib"),
            FileItem(diff ? TKind::Diff : TKind::Patch, type + "/lib/libquorbel.so", newProgram,
                     program, "e/1"),
            FileItem(TKind::Same, type + "/readme.txt", readme, "", ""),
            FolderItem(type + "/doc"),
            FileItem(TKind::Add, type + "/doc/new.txt", added, "", "e/2"),
        };
        // back() is doc/new.txt, the added file, which gets an executable mode.
        manifest.Items.back().Mode = 0755;
        manifest.Removed = {type + "/old.txt"};
        const std::string patch =
            diff ? km::MakeDiffPatch(program, newProgram) : km::MakeZstdPatch(program, newProgram);
        Seed("delta_rebuild", diff ? "diff-release" : "patch-release",
             JoinParts({qb::WriteDeltaManifest(manifest), patch, added, ""}));
    }
    // A file made from all three ways at once, and a folder below a file.
    qb::TDeltaManifest clash;
    clash.Type = type;
    clash.Base = "20261209";
    // Item a is a file of one byte and a/b a folder beneath it, which no tree on disk can hold.
    clash.Items = {FileItem(TKind::Add, type + "/a", "x", "", "e/3"), FolderItem(type + "/a/b")};
    Seed("delta_rebuild", "folder-below-file",
         JoinParts({qb::WriteDeltaManifest(clash), "", "", "x"}));
}

std::string DescriptorBytes() {
    // Three entries with different features: patch has mirrors, two deltas from the same base (the
    // .diff.zip one flagged true) and a rollout in waves. install is critical and passes a quoted
    // argument holding a space. dev comes from another host, with its rollout halted.
    qbpublish::TDescriptorModel model;
    model.Published = "2026-12-10T12:00:00Z";
    model.Expires = "2027-12-10T12:00:00Z";
    qbpublish::TPackageEntry patch;
    patch.Type = "patch";
    patch.Date = "20261210";
    patch.Url = "#QBCONFIGDIR#patch.zip";
    patch.Sha256 = Sha256Hex("patch");
    patch.Size = "5";
    patch.Mirrors = {"http://mirror.example/patch.zip"};
    patch.Deltas = {{"20261209", "patch.20261209.zip", Sha256Hex("delta"), "5", false},
                    {"20261209", "patch.20261209.diff.zip", Sha256Hex("diff"), "4", true}};
    patch.Rollout.Present = true;
    patch.Rollout.Start = "2026-12-10T12:00:00Z";
    // ParseWaves' result is dereferenced at once, so the wave text must parse.
    patch.Rollout.Waves = *qb::ParseWaves("1@1h,10@1d,100@6d");
    qbpublish::TPackageEntry install;
    install.Type = "install";
    install.Date = "20261210";
    install.Url = "install.zip";
    install.ToRun = "setup.sh";
    install.RunParams = "--quiet \"a b\"";
    install.Critical = true;
    qbpublish::TPackageEntry dev;
    dev.Type = "dev";
    dev.Date = "20261208";
    dev.Url = "http://elsewhere.example/dev.zip";
    dev.Rollout.Present = true;
    dev.Rollout.Halted = true;
    model.Entries = {patch, install, dev};
    model.Check.Program = "bin/quorbel";
    model.Check.Params = "--self-test";
    model.Check.TimeoutSeconds = 60;
    return qbpublish::DescriptorXml(model);
}

std::string Signatures(const std::string& text, const std::vector<const km::TEd25519Key*>& keys) {
    std::string lines;
    // One line per key, in the order given: the base64 of that key's signature over text.
    for (const km::TEd25519Key* key : keys) {
        lines += km::EncodeBase64(key->Sign(text)) + "\n";
    }
    return lines;
}

void DescriptorSeeds() {
    const std::string descriptor = DescriptorBytes();
    Seed("descriptor", "signed-release", descriptor);
    // Hand-written rather than built from the model: it declares ISO-8859-1, has a byte above 0x7F
    // in the url and uses a CDATA section.
    Seed("descriptor", "latin1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<configinfo><patch><date>20261210"
         "</date><url>p\xe4tch.zip</url><torun><![CDATA[run.sh]]></torun></patch></configinfo>\n");

    const km::TEd25519Key& first = kmfuzz::FuzzOnlineKey(0);
    const km::TEd25519Key& second = kmfuzz::FuzzOnlineKey(1);
    const std::string both = Signatures(descriptor, {&first, &second});
    // accepted and superseded-replay carry both keys' signatures, supersedes only the first key's;
    // the parts after the signatures differ among the three.
    Seed("signature", "accepted",
         JoinParts({descriptor, both, "2026-12-10T12:00:00Z", "", "2026-12-01T00:00:00Z", "",
                    "2026-12-10T13:00:00Z", "2027-12-10T12:00:00Z", "\x01"}));
    Seed("signature", "supersedes",
         JoinParts({descriptor, Signatures(descriptor, {&first}), "2026-12-10T12:00:00Z",
                    "2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z", "", "2026-12-10T13:00:00Z", "",
                    ""}));
    Seed("signature", "superseded-replay",
         JoinParts({descriptor, both, "2030-01-01T00:00:00Z", "", "2026-12-10T12:00:00Z",
                    "2030-01-01T00:00:00Z", "2026-12-10T13:00:00Z", "", "\x01"}));
}

void KeyListSeeds() {
    const std::vector<std::string> roots = kmfuzz::FuzzRootPublicKeys();
    const std::vector<std::string> online = kmfuzz::FuzzOnlinePublicKeys();
    const km::TEd25519Key& root0 = kmfuzz::FuzzRootKey(0);
    const km::TEd25519Key& root1 = kmfuzz::FuzzRootKey(1);
    qb::TKeyList first;
    // Version 1 lists every online and root key with thresholds of 1 and is signed by root key 0
    // alone.
    first.Version = 1;
    first.Expires = "2027-12-10T12:00:00Z";
    first.Online = online;
    first.Threshold = 1;
    first.Root = roots;
    first.RootThreshold = 1;
    const std::string firstText = qb::KeyListText(first);
    const std::string firstSig = Signatures(firstText, {&root0});
    Seed("key_list", "one-version", JoinParts({firstText, firstSig, firstText, firstSig}));

    // Version 2 keeps only the second online and root key, so both key lists need at least two
    // entries. It is signed by root key 0, a root of version 1, and by root key 1, the root it
    // keeps.
    qb::TKeyList second = first;
    second.Version = 2;
    second.Online = {online[1]};
    second.Root = {roots[1]};
    second.FastForward = true;
    const std::string secondText = qb::KeyListText(second);
    const std::string secondSig = Signatures(secondText, {&root0, &root1});
    // The input holds version 2, then version 1, then version 2 again, each followed by its
    // signatures.
    Seed("key_list", "rotation",
         JoinParts({secondText, secondSig, firstText, firstSig, secondText, secondSig}));
}

void ZipSeeds() {
    const fs::path archive = fs::path(kmfuzz::FreshFolder("zip")) / "seed.zip";
    // One archive path is reused: each seed rewrites the file, then reads it back whole as the
    // seed's bytes.
    const auto seed = [&](const std::string& name, std::vector<kmtest::ZipEntrySpec> entries) {
        // The same bytes on every run.
        for (kmtest::ZipEntrySpec& entry : entries) {
            entry.WithMTime(1796817600);
        }
        kmtest::WriteZip(archive, entries);
        std::ifstream in(archive, std::ios::binary);
        Seed("zip_extract", name,
             std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    };
    // A folder, a plain file, an executable whose mode also sets the set-user-id bit, and a stored
    // file named with a backslash that carries DOS attributes.
    seed("plain",
         {kmtest::ZipEntrySpec("patch/"),
          kmtest::ZipEntrySpec("patch/readme.txt", "hello").WithUnixMode(0100644),
          kmtest::ZipEntrySpec("patch/bin/run", "#!/bin/sh\necho\n").WithUnixMode(0104777),
          kmtest::ZipEntrySpec("patch\\dos.txt", "dos").WithDosAttributes(0x01).AsStored()});
    seed("link",
         {kmtest::ZipEntrySpec("patch/link", "/etc/passwd").WithUnixMode(0120777).AsStored()});
    seed("protected", {kmtest::ZipEntrySpec("patch/secret.txt", "only with the password")
                           .WithPassword("Passwort")});
    seed("climbing", {kmtest::ZipEntrySpec("patch/ok.txt", "ok"),
                      kmtest::ZipEntrySpec("../outside.txt", "no").AsStored()});
}

void PracticeSeeds() {
    // patch fails as Damaged with one problem nested in another and a non-ASCII argument, and the
    // check's problem holds an escape byte, so the parsers meet nesting, non-ASCII text and
    // control characters.
    qb::TRunRecord record;
    record.Host = "empfang-1";
    record.Machine = "0123456789abcdef0123456789abcdef";
    record.InstallDir = "/opt/quorbel/";
    record.Time = "2026-12-10T12:00:00Z";
    record.LastSuccess = "2026-12-09T12:00:00Z";
    qb::TTypeReport patch;
    patch.Type = "patch";
    patch.Fail(qb::TTypeResult::Damaged,
               qb::TProblem(qb::TProblemId::DigestMismatch, {"patch.zip"},
                            {qb::TProblem(qb::TProblemId::DownloadFailed, {"Prüfsumme"})}));
    patch.Date = "20261209";
    patch.Offered = "20261210";
    patch.Source = qb::TPackageSource::Server;
    patch.Delta = true;
    patch.DeltaBase = "20261201";
    patch.Timing.Place = 42;
    patch.Timing.Percent = 10;
    qb::TTypeReport dev;
    dev.Type = "dev";
    dev.Result = qb::TTypeResult::TakenBack;
    dev.Date = "20261208";
    dev.Offered = "20261209";
    dev.TakenBackForPractice = true;
    dev.TakenBackAt = "2026-12-09T01:00:00Z";
    record.Report.Types = {patch, dev};
    record.Report.Check = {true, false, qb::TProblem(qb::TProblemId::CheckFailed, {"a\x1b[2J"})};
    const std::string text = qb::WriteRunRecord(record);
    // A 32-digit id line, the record twice, then text that is not JSON.
    Seed("practice_status", "two-workstations",
         JoinParts({"0123456789abcdef0123456789abcdef\n", text, text, "not json"}));
    Seed("practice_status", "no-id", JoinParts({"", text, "{\"schema\":2,\"time\":\"x\"}\n", ""}));
    Seed("practice_status", "invalid-id", JoinParts({"not an id\n", "{\"schema\":1}", "", ""}));

    // all-set gives each of nine parts a value. bad-values fills the same nine parts with values
    // such as an upper-case list with an empty item, a negative number and another URL scheme.
    Seed("practice_settings", "all-set",
         JoinParts({"patch, dev", "beta", "7", "0", "18-7", "http://proxy.example:3128", "2048",
                    "512", "user:secret\n"}));
    Seed("practice_settings", "bad-values",
         JoinParts(
             {"PATCH,,x", "-Beta", "366", "x", "7-7", "ftp://proxy", "-1", "99999999999", ""}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds CORPUS\n";
        return 2;
    }
    gCorpus = argv[1];
    // Writers run in this order, and the first exception ends the run with exit 1, leaving the
    // seeds already written in place.
    try {
        PatchSeeds();
        DeltaSeeds();
        DescriptorSeeds();
        KeyListSeeds();
        ZipSeeds();
        PracticeSeeds();
    } catch (const std::exception& e) {
        std::cerr << "fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
