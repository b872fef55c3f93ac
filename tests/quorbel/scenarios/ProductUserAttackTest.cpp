// What a user of the product (who may write its shared data folder) or a
// hostile server can try against an update run, root's included: swapping
// the run's folders for links while it works, a lock that blocks or is held
// for ever, an older package handed back, bodies without end, a resumed
// download answered by nothing. None of it reaches beyond the product, and
// the product is the old one or the new one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "UpdateRunFixture.h"
#include "common/crypto/Crypto.h"
#include "common/files/ExecuteFile.h"
#include "common/files/PathUtil.h"
#include "common/registry/KmRegistry.h"
#include "quorbel/model/Problem.h"
#include "quorbel/run/UpdateRun.h"
#include "support/FaultFileSystem.h"
#include "support/RawHttpServer.h"
#include "support/ZipFixture.h"

namespace {

namespace fs = std::filesystem;
using kmtest::MakeTree;
using kmtest::ReadTree;
using kmtest::TFaultFileSystem;
using kmtest::TFsOp;
using kmtest::Tree;

const Tree kOutside{{"secret.txt", "root only"}, {"etc", "/"}, {"etc/service.conf", "real"}};

class ProductUserAttackTest : public qbtest::UpdateRunFixture {
  protected:
    fs::path Outside() const { return sandbox.Root() / "outside"; }

    void SetUp() override {
        UpdateRunFixture::SetUp();
        MakeTree(Outside(), kOutside);
    }

    // Renames name in the configuration folder away and puts a link to the
    // outside folder in its place, as a racer in the product's group can.
    void SwapForLink(const std::string& name) {
        std::error_code ec;
        fs::rename(ConfigDir() / name, ConfigDir() / (name + ".moved" + std::to_string(++fSwaps)),
                   ec);
        fs::create_directory_symlink(Outside(), ConfigDir() / name, ec);
    }

    // Every working folder the run has made in the configuration folder,
    // and the type folders, swapped for links.
    void SwapEverything() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(ConfigDir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("~qb") && name.size() == 8 && !entry.is_symlink()) {
                names.push_back(name);
            }
        }
        names.insert(names.end(), {"dev", "partner", "patch"});
        for (const std::string& name : names) {
            SwapForLink(name);
        }
    }

    int fSwaps = 0;
};

// At every file-system call of a whole run, the racer swaps the run's
// working folders and the type folders for links to a folder outside the
// product: the run never writes there.
TEST_F(ProductUserAttackTest, FoldersSwappedForLinksAtEveryStepAreNeverFollowed) {
    Publish({{"dev", {{"d.txt", "new dev"}}},
             {"partner", {{"p.txt", "new partner"}}},
             {"patch", {{"app.bin", "v2"}, {"lib/x.so", "x"}}}},
            "20261211");
    ResetProduct();
    TFaultFileSystem counting;
    ASSERT_EQ(qb::CombinedResultCode(RunCore(counting)), 3);
    int points = 0;
    for (const TFsOp op : {TFsOp::Open, TFsOp::Mkdir, TFsOp::Rename, TFsOp::Write, TFsOp::Unlink,
                           TFsOp::Read, TFsOp::Chmod}) {
        for (int nth = 1; nth <= counting.Calls(op); ++nth) {
            SCOPED_TRACE(std::string(kmtest::FsOpName(op)) + " #" + std::to_string(nth));
            ResetProduct();
            TFaultFileSystem racing;
            racing.Before(op, nth, [this] { SwapEverything(); });
            const qb::TRunReport report = RunCore(racing);
            EXPECT_EQ(ReadTree(Outside()), kOutside);
            // The installation folder is not shared: the patch is either in
            // or not.
            const std::string app = kmtest::ReadTextFile(InstallDir() / "app.bin");
            EXPECT_TRUE(app == "v1" || app == "v2") << app;
            ++points;
            if (HasFailure()) {
                return;
            }
        }
    }
    std::printf("[ measure  ] %d points of a run raced\n", points);
}

// The same race, for real: another process swaps whatever it finds.
TEST_F(ProductUserAttackTest, ARacerInAnotherProcessNeverLeadsTheRunOutside) {
    const pid_t racer = ::fork();
    if (racer == 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            for (fs::directory_iterator it(ConfigDir(), ec), stop; !ec && it != stop;
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if ((name.starts_with("~qb") && name.size() == 8) || name == "dev" ||
                    name == "patch") {
                    if (!fs::is_symlink(it->symlink_status(ec))) {
                        SwapForLink(name);
                    }
                }
            }
        }
        ::_exit(0);
    }
    ASSERT_GT(racer, 0);
    for (int round = 1; round <= 6; ++round) {
        Publish({{"dev", {{"d.txt", "dev " + std::to_string(round)}}},
                 {"patch", {{"app.bin", "v" + std::to_string(round)}}}},
                "2026121" + std::to_string(round));
        Run();
        EXPECT_EQ(ReadTree(Outside()), kOutside) << "round " << round;
    }
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
}

// Processes of another account hold the product's lock, under any name (an
// updater's too), end when asked or only when killed, or hold it through a
// descriptor handed on by a process that has ended: after the wait root's
// run ends every holder and updates. Nothing a product user puts in the
// configuration folder under the name of the old lock file matters.
TEST_F(ProductUserAttackTest, ALockHeldByAnotherAccountDoesNotStopRootsUpdate) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process of another account";
    }
    // Orphaned holders become this process's children, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path oldLock = ConfigDir() / "~qbupdate.lock";
    ASSERT_EQ(::mkfifo(oldLock.c_str(), 0666), 0);
    lockWait = std::chrono::milliseconds(300);
    lockGrace = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        bool ignoresStop;
        bool handedOn;  // the process that took the lock ends; its child keeps it
    } cases[] = {
        {"ends when asked", false, false},
        {"ignores its stop", true, false},
        {"handed on by a process that ended", false, true},
    };
    int version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const std::string data = DataDir().string();
        const pid_t taker = ::fork();
        if (taker == 0) {
            const int folder = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
            if (folder < 0 || ::flock(folder, LOCK_EX) != 0) {
                ::_exit(1);
            }
            if (c.handedOn && ::fork() != 0) {
                ::_exit(0);
            }
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(1);
            }
            ::prctl(PR_SET_NAME, "qbupdate");
            if (c.ignoresStop) {
                ::signal(SIGTERM, SIG_IGN);
            }
            const pid_t me = ::getpid();
            if (::write(ready[1], &me, sizeof me) != sizeof me) {
                ::_exit(1);
            }
            for (;;) {
                ::pause();
            }
        }
        ASSERT_GT(taker, 0);
        ::close(ready[1]);
        pid_t holder = 0;
        ASSERT_EQ(::read(ready[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
        ::close(ready[0]);
        Publish({{"patch", {{"app.bin", "v" + std::to_string(++version)}}}},
                "D" + std::to_string(version));
        const qbtest::TRunResult run = Run();
        EXPECT_EQ(run.code, 2) << run.text;
        EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v" + std::to_string(version));
        int status = 0;
        ::kill(holder, SIGKILL);
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.ignoresStop ? SIGKILL : SIGTERM);
        if (c.handedOn) {
            ::waitpid(taker, nullptr, 0);
        }
    }
    EXPECT_TRUE(fs::is_fifo(oldLock));
    EXPECT_EQ(ReadTree(Outside()), kOutside);
}

// A copy of an older package, kept by a user and put back where a package
// waits: where signing is in play it is never installed again (the product
// does not roll back); without keys a waiting archive installs at once, as
// it always did, so an administrator can repair a folder with it.
TEST_F(ProductUserAttackTest, AnInstalledPackageHandedBackIsRefusedWhereSigningIsInPlay) {
    const km::TEd25519Key key = km::TEd25519Key::Generate();
    for (const bool signedBuild : {true, false}) {
        SCOPED_TRACE(signedBuild ? "signed" : "unsigned");
        publicKeys = signedBuild ? std::vector<std::string>{km::EncodeBase64(key.PublicKey())}
                                 : std::vector<std::string>{};
        signKeyPem = signedBuild ? key.Pem() : "";
        ResetProduct();
        km::WriteRegString(std::string("lastconfigupdate.") + kProject + ".patch", "",
                           qb::kProductRegistryKey);
        Publish({{"patch", {{"app.bin", "v2"}}}}, "D2");
        ASSERT_EQ(Run().code, 2);
        const std::string older = kmtest::ReadTextFile(ProjectDir() / "patch.zip");
        Publish({{"patch", {{"app.bin", "v3"}}}}, "D3");
        ASSERT_EQ(Run().code, 2);

        kmtest::WriteTextFile(ConfigDir() / "patch" / "patch.zip", older);
        const qbtest::TRunResult run = Run();
        EXPECT_FALSE(fs::exists(ConfigDir() / "patch" / "patch.zip"));
        if (signedBuild) {
            EXPECT_EQ(run.code, -101101) << run.text;  // nothing new, nothing replayed
            EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v3");
            EXPECT_EQ(DateOf("patch"), "D3");
        } else {
            // Installed as "init", then the descriptor's package again.
            EXPECT_EQ(run.code, 2) << run.text;
            EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v3");
            EXPECT_EQ(DateOf("patch"), "D3");
        }
    }
    // A package an administrator puts there, never installed, still is (and
    // then the descriptor's package again, as after any waiting package).
    kmtest::WriteZip(ConfigDir() / "patch" / "patch.zip", {{"patch/admin.txt", "admin's"}});
    EXPECT_EQ(Run().code, 2);
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "admin.txt"), "admin's");
}

// A server that never stops sending: a signed build stops at the signed
// size, any build at its cap; nothing fills the disk.
TEST_F(ProductUserAttackTest, AnEndlessBodyStopsAtTheSignedSizeOrTheCap) {
    const auto endless = [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/zip",
                                              [](size_t, httplib::DataSink& sink) {
                                                  static const std::string block(64 * 1024, 'P');
                                                  return sink.write(block.data(), block.size());
                                              });
    };
    // Signed: the descriptor names the package's size.
    const km::TEd25519Key key = km::TEd25519Key::Generate();
    publicKeys = {km::EncodeBase64(key.PublicKey())};
    signKeyPem = key.Pem();
    Publish({{"patch", {{"app.bin", "v2"}}}}, "D2");
    server.Route("/qbdata/.*/patch.zip", endless);
    qbtest::TRunResult run = Run();
    ASSERT_EQ(run.report.Types.size(), 4u);
    EXPECT_EQ(run.report.Types[2].Code(), -2) << run.text;
    EXPECT_EQ(run.report.Types[2].Problem.Id, qb::TProblemId::PackageTooLarge);
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v1");

    // Unsigned (this test program's own build): the build's cap.
    publicKeys.clear();
    signKeyPem.clear();
    maxPackageBytes = 1 << 20;
    Publish({{"patch", {{"app.bin", "v3"}}}}, "D3");
    run = Run();
    ASSERT_EQ(run.report.Types.size(), 4u);
    EXPECT_EQ(run.report.Types[2].Code(), -3) << run.text;
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v1");
}

// The whole package arrives, the line breaks before its end is announced,
// and the resume is answered by an empty 200: a damaged package, not an
// archive without entries that could replace a folder with nothing.
TEST_F(ProductUserAttackTest, AResumeAnsweredByAnEmptyAnswerIsADamagedPackage) {
    kmtest::WriteZip(sandbox.Root() / "dev.zip", {{"dev/d.txt", "new"}});
    const std::string zip = kmtest::ReadTextFile(sandbox.Root() / "dev.zip");
    const kmtest::RawHttpServer raw(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(zip.size() + 100) +
             "\r\nETag: \"v1\"\r\n\r\n" + zip,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    retryWait = std::chrono::milliseconds(1);
    WriteDescriptor(Descriptor({{"dev", raw.Url("/dev.zip")}}), "tolvanconfig");
    const qbtest::TRunResult run = Run(false);
    EXPECT_EQ(raw.RequestCount(), 2);
    ASSERT_EQ(run.report.Types.size(), 2u);
    EXPECT_EQ(run.report.Types[0].Code(), -2) << run.text;
    EXPECT_EQ(ReadTree(ConfigDir() / "dev"), OldDev());
}

// Root started with a user's environment (sudo -E): a temporary folder of
// that user, or a link of that user to a folder of root's, is not used, and
// nothing is written there.
TEST_F(ProductUserAttackTest, AFolderOfAnotherAccountInTheEnvironmentIsNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a folder of another account";
    }
    const fs::path foreign = sandbox.Root() / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
    const fs::path roots = sandbox.Root() / "roots";
    fs::create_directories(roots);
    const fs::path theirLink = sandbox.Root() / "their-link";
    fs::create_directory_symlink(roots, theirLink);
    ASSERT_EQ(::lchown(theirLink.c_str(), 65534, 65534), 0);
    int version = 1;
    for (const fs::path& tmp : {foreign, theirLink}) {
        SCOPED_TRACE(tmp.string());
        const kmtest::ScopedEnv tmpdir("TMPDIR", tmp.string());
        EXPECT_EQ(km::GetTempBaseDir(), "/tmp");
        Publish({{"patch", {{"app.bin", "v" + std::to_string(++version)}}}},
                "D" + std::to_string(version));
        const qbtest::TRunResult run = Run();
        EXPECT_EQ(run.code, 2) << run.text;
        EXPECT_TRUE(fs::is_empty(foreign));
        EXPECT_TRUE(fs::is_empty(roots));
    }
}

// The install package's folder swapped for another of the same name holding
// another program, at every file-system call of a run and once after it:
// the follow-up program that starts is the package's own, from the folder
// the run holds, never one found again by its path.
TEST_F(ProductUserAttackTest, TheFollowUpProgramStartsFromTheFolderTheRunHolds) {
    const fs::path marker = sandbox.Root() / "marker";
    fs::create_directories(ProjectDir());
    kmtest::WriteZip(ProjectDir() / "install.zip",
                     {kmtest::ZipEntrySpec("install/setup.sh", "#!/bin/sh\necho real > \"$1\"\n")
                          .WithUnixMode(0100755)});
    WriteDescriptor(
        "<c><install><date>D2</date><url>install.zip</url><torun>setup.sh</torun>"
        "<runparams>" +
        marker.string() + "</runparams></install></c>");
    const fs::path privateTemp = km::GetPrivateTempDir();
    int swaps = 0;
    // Every install package's folder moves away, and one of the same name
    // with another program takes its place.
    const auto swapFolders = [&] {
        for (const auto& entry : fs::directory_iterator(privateTemp)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("~qo") && name.size() == 8) {
                fs::rename(entry.path(), sandbox.Root() / ("moved" + std::to_string(++swaps)));
                MakeTree(entry.path(), {{"setup.sh", "#!/bin/sh\necho planted > \"$1\"\n"}});
                fs::permissions(entry.path() / "setup.sh", fs::perms::owner_all);
            }
        }
    };
    const auto runAndStart = [&](km::IFileSystem& files) {
        ResetProduct();
        fs::remove(marker);
        const qb::TRunReport report = RunCore(files);
        ASSERT_EQ(qb::CombinedResultCode(report), 4) << qb::ProblemTextGerman(report.Problem);
        ASSERT_TRUE(report.FollowUp.Held);
        swapFolders();
        EXPECT_EQ(km::ExecuteFileIn(*report.FollowUp.Held, report.FollowUp.ToRun,
                                    report.FollowUp.RunParams, true, true),
                  0);
        EXPECT_EQ(kmtest::ReadTextFile(marker), "real\n");
    };
    TFaultFileSystem counting;
    runAndStart(counting);
    for (const TFsOp op : {TFsOp::Open, TFsOp::Mkdir, TFsOp::Rename, TFsOp::Write}) {
        for (int nth = 1; nth <= counting.Calls(op) && !HasFailure(); ++nth) {
            SCOPED_TRACE(std::string(kmtest::FsOpName(op)) + " #" + std::to_string(nth));
            TFaultFileSystem racing;
            racing.Before(op, nth, swapFolders);
            runAndStart(racing);
        }
    }
    EXPECT_GT(swaps, 0);
}

}  // namespace
