// A whole update run (descriptor and dev, partner and patch packages) from a
// loopback server, against the same work done by curl, unzip and cp -a in a
// shell script, on the same data in one run: prints wall and CPU seconds
// side by side, their ratios (ours / theirs) and our peak memory. Not a
// test; see bench/README.md.
//
// Usage: update_run_bench [MiB per package = 100] [files per package = 2000]
// Works below $TMPDIR (else /tmp); needs python3 (the static file server),
// curl, unzip and cp.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KeyListWriter.h"
#include "Publisher.h"
#include "common/crypto/Crypto.h"
#include "common/files/FileOps.h"
#include "common/files/PathUtil.h"
#include "common/files/Trash.h"
#include "common/registry/KmRegistry.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/UpdateRun.h"
#include "support/BenchSupport.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kProject = "bench";
constexpr int kRounds = 2;

// The product before the update: old dev and partner folders and an
// installation folder that the patch partly overwrites.
void ResetProduct(const fs::path& work) {
    fs::remove_all(work / "product");
    fs::create_directories(work / "product");
    fs::copy(work / "old", work / "product", fs::copy_options::recursive);
}

// The same before a timed run, which must not pay for the reset's deletions.
void ResetProductForRun(const fs::path& work) {
    ResetProduct(work);
    kmbench::SettleDeletions(work);
}

// A settings store of its own (registry, below work) that knows the
// product's folders.
void UseSettings(const fs::path& work, const std::string& registry) {
    setenv("KM_REGISTRY_DIR", (work / registry).c_str(), 1);
    km::WriteRegString("InstallDir", (work / "product/install").string(), qb::kProductRegistryKey);
    km::WriteRegString("DatabaseDir", (work / "product/data").string(), qb::kProductRegistryKey);
}

void PrintRow(const char* what, const kmbench::TCost& cost) {
    std::printf("  %-34s %8.3f %8.3f\n", what, cost.Wall, cost.Cpu);
}

// One run as the window and qbupdate run it: what it replaces goes into a
// trash that is emptied once it has reported.
struct TEngineRun {
    int Code = 0;
    kmbench::TCost ToReport;
    kmbench::TCost Emptying;
};

TEngineRun RunEngine(const std::string& root, const std::vector<std::string>& keys = {},
                     const std::vector<std::string>& rootKeys = {}) {
    qb::TRunRequest request;
    request.Project = kProject;
    request.Settings.ConfigServerRoot = root;
    request.Settings.PublicKeys = keys;
    request.Settings.RootKeys = rootKeys;
    request.Settings.RootThreshold = 1;
    km::TTrash trash;
    TEngineRun run;
    run.ToReport = kmbench::Measure([&] {
        const km::TTrashScope scope(trash);
        run.Code = qb::CombinedResultCode(qb::RunUpdate(request, qb::RealWorld(), {}));
    });
    run.Emptying = kmbench::Measure([&] {
        trash.EmptyInBackground();
        trash.Wait();
    });
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const fs::path work = km::CreateTempWorkDir("kmu");
    setenv("KM_REGISTRY_DIR", (work / "registry").c_str(), 1);
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    fs::create_directories(work / "tmp");
    km::SetRegistryRoot(qb::kProductRegistryKey);

    std::printf("generating 3 packages of %zu MiB in %d files each below %s\n", mib, files,
                work.c_str());
    const char* types[] = {"dev", "partner", "patch"};
    for (int i = 0; i < 3; ++i) {
        kmbench::GenerateTree(work / "source" / types[i], mib << 20, files, 42 + i);
        // The installed product holds older versions of half of the files.
        kmbench::GenerateTree(
            work / "old" /
                (i < 2 ? "data/config/" + std::string(types[i]) : std::string("install")),
            mib << 19, files / 2, 7 + i);
    }
    qbpublish::TPublishOptions publish;
    publish.SourceDir = (work / "source").string();
    publish.OutDir = (work / "server/qbdata" / kProject).string();
    publish.Date = "1";
    qbpublish::Publish(publish);

    const int port = kmbench::FreePort();
    const std::string root = "http://127.0.0.1:" + std::to_string(port);
    const pid_t server =
        kmbench::StartStaticServer(work / "server", port, "/qbdata/bench/configinfo.xml");
    const fs::path product = work / "product";

    // The toolchain's way: fetch, unpack, replace the folders by copying,
    // copy the patch over the installation.
    ResetProduct(work);
    const std::string script = "set -e; u=" + root +
                               "/qbdata/bench; d=$(mktemp -d); cd \"$d\"\n"
                               "curl -sf -o configinfo.xml \"$u/configinfo.xml\"\n"
                               "for t in dev partner patch; do curl -sf -o $t.zip \"$u/$t.zip\"; "
                               "unzip -q -o $t.zip -d w; done\n"
                               "for t in dev partner; do rm -rf '" +
                               (product / "data/config").string() +
                               "'/$t; "
                               "cp -a w/$t '" +
                               (product / "data/config").string() +
                               "'/$t; done\n"
                               "cp -a w/patch/. '" +
                               (product / "install").string() +
                               "'/\n"
                               "cd /; rm -rf \"$d\"\n";
    // Each side twice, in turn, and the better figure of each: what making a
    // file costs the kernel varies with where its folder's inodes lie, which
    // neither side chooses.
    bool ok = true;
    kmbench::TCost theirs{1e9, 1e9};
    TEngineRun ours{3, {1e9, 1e9}, {1e9, 1e9}};
    long rss = 0;
    for (int round = 0; round < kRounds; ++round) {
        ResetProductForRun(work);
        theirs = kmbench::TCost::Best(theirs, kmbench::Measure([&] {
                                          ok = kmbench::Run({"bash", "-c", script}, work) && ok;
                                      }));
        ResetProductForRun(work);
        UseSettings(work, "registry-" + std::to_string(round));
        kmbench::ResetPeakRss();
        const TEngineRun run = RunEngine(root);
        rss = std::max(rss, kmbench::PeakRssKiB());
        ours.Code = run.Code != 3 ? run.Code : ours.Code;
        ours.ToReport = kmbench::TCost::Best(ours.ToReport, run.ToReport);
        ours.Emptying = kmbench::TCost::Best(ours.Emptying, run.Emptying);
    }

    // The same packages signed, into a fresh product and settings store: the
    // digests are computed while the packages arrive.
    const km::TEd25519Key key = km::TEd25519Key::Generate();
    publish.SignKeyPem = key.Pem();
    qbpublish::Publish(publish);
    ResetProductForRun(work);
    UseSettings(work, "registry-signed");
    const TEngineRun signedRun = RunEngine(root, {km::EncodeBase64(key.PublicKey())});

    // The same with root keys instead: the key list walked first.
    const km::TEd25519Key rootKey = km::TEd25519Key::Generate();
    qbpublish::TKeyListOptions keyList;
    keyList.RootKeyPems = {rootKey.Pem()};
    keyList.Online = {key.PublicKey()};
    qbpublish::WriteNextKeyList(publish.OutDir, keyList);
    ResetProductForRun(work);
    UseSettings(work, "registry-rooted");
    const TEngineRun rootedRun = RunEngine(root, {}, {km::EncodeBase64(rootKey.PublicKey())});

    // Unsigned again, naming a self-check that passes: what keeping the
    // versions before and the check cost beyond the check's own time.
    publish.SignKeyPem.clear();
    publish.Check = {"check.sh", "", 60};
    qbpublish::Publish(publish);
    fs::remove_all(work / "source");
    ResetProductForRun(work);
    const fs::path check = product / "install/check.sh";
    {
        FILE* file = std::fopen(check.c_str(), "w");
        std::fputs("#!/bin/sh\nexit 0\n", file);
        std::fclose(file);
        fs::permissions(check, fs::perms(0755));
    }
    UseSettings(work, "registry-checked");
    const TEngineRun checkedRun = RunEngine(root);
    const double checkAlone = kmbench::Seconds([&] { kmbench::Run({check.string()}, work); });

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    km::DeleteDirectoryTree(work.string());
    std::printf("side by side, one run (each side the better of %d rounds):  wall s    CPU s\n",
                kRounds);
    PrintRow("curl+unzip+cp (rm -rf included)", theirs);
    PrintRow("ours, to its report", ours.ToReport);
    PrintRow("ours, emptying its trash after it", ours.Emptying);
    std::printf(
        "update run: ours to its report / theirs: %s (goal <= 0.45 each); with its trash "
        "emptied: %s; result %d, peak RSS %.1f MiB (goal < 64)\n",
        kmbench::Ratios(ours.ToReport, theirs).c_str(),
        kmbench::Ratios(ours.ToReport + ours.Emptying, theirs).c_str(), ours.Code,
        static_cast<double>(rss) / 1024);
    std::printf("signed update run: %.3f s (result %d), to the unsigned run: %s (goal <= 1.05)\n",
                signedRun.ToReport.Wall, signedRun.Code,
                kmbench::Ratios(signedRun.ToReport, ours.ToReport).c_str());
    std::printf(
        "update run with root keys and a key list: %.3f s (result %d), to the unsigned run: %s "
        "(goal <= 1.05)\n",
        rootedRun.ToReport.Wall, rootedRun.Code,
        kmbench::Ratios(rootedRun.ToReport, ours.ToReport).c_str());
    std::printf(
        "update run with a passing self-check: %.3f s (result %d), %+.3f s against the run "
        "without one; the check alone %.3f s (goal: no more than the check's own time)\n",
        checkedRun.ToReport.Wall, checkedRun.Code, checkedRun.ToReport.Wall - ours.ToReport.Wall,
        checkAlone);
    return ok && ours.Code == 3 && signedRun.Code == 3 && rootedRun.Code == 3 &&
                   checkedRun.Code == 3
               ? 0
               : 1;
}
