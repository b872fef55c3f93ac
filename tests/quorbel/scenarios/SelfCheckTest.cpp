// The product's own check after an update: a release it fails on is taken
// back to exactly what was there, never offered again, and nothing loops;
// a release it passes keeps the version before it for a rollback by hand.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "UpdateRunFixture.h"
#include "quorbel/model/Problem.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/run/PracticeRecord.h"
#include "quorbel/run/ReleaseCheck.h"
#include "quorbel/run/UpdateRun.h"
#include "support/FaultFileSystem.h"

namespace {

namespace fs = std::filesystem;
using kmtest::ReadTree;
using kmtest::Tree;

// The product is broken where one of its files says so. The word is split
// in the script, so that the script does not find itself.
constexpr const char* kCheckScript =
    "#!/bin/sh\n"
    "echo checking the product\n"
    "if grep -rqs \"BRO\"\"KEN\" app.bin lib ../data/config/dev ../data/config/partner; then\n"
    "  echo \"a file says it is broken\"\n"
    "  exit 3\n"
    "fi\n"
    "echo healthy\n";

const Tree kGoodDev{{"d.txt", "dev two"}, {"sub", "/"}, {"sub/y.cfg", "y"}};
const Tree kBrokenDev{{"d.txt", "BROKEN dev"}, {"extra.txt", "e"}};
const Tree kBrokenPatch{{"app.bin", "v2 BROKEN"}, {"lib", "/"}, {"lib/new.so", "so"}};
const Tree kGoodPatch{{"app.bin", "v3"}, {"lib", "/"}, {"lib/new.so", "so"}};

// Every entry below root with its content ("/" for a folder), mode and, for
// a file, its modification time: "to the byte" includes what stat says.
using Snapshot = std::map<std::string, std::tuple<std::string, mode_t, long long>>;

// Of the product's folders: what our own working entries (a cache, a
// kept version) and the patch archive's waiting folder hold is not part of
// it.
Snapshot Take(const fs::path& root) {
    Snapshot snapshot;
    const Tree tree = ReadTree(root);
    for (const auto& [relative, content] : tree) {
        if (relative.starts_with("~qb") || relative.starts_with(".~qb") ||
            relative.starts_with("patch")) {
            continue;
        }
        struct stat st {};
        EXPECT_EQ(::lstat((root / relative).c_str(), &st), 0) << relative;
        const long long mtime =
            S_ISDIR(st.st_mode) ? 0 : st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        snapshot[relative] = {content, st.st_mode, mtime};
    }
    return snapshot;
}

class SelfCheckTest : public qbtest::UpdateRunFixture {
  protected:
    void SetUp() override {
        UpdateRunFixture::SetUp();
        ResetProduct();
        WriteCheck(kCheckScript);
        healthCheck.Program = "check.sh";
        healthCheck.Params = "--self-test";
        healthCheck.TimeoutSeconds = 20;
        executables = {"patch/check.sh"};
    }

    void WriteCheck(const std::string& script) {
        kmtest::WriteTextFile(InstallDir() / "check.sh", script);
        fs::permissions(InstallDir() / "check.sh", fs::perms(0755));
    }

    std::string Value(const std::string& name) { return settings.Read(name, ""); }
    std::string Recorded(const std::string& type) {
        return Value(qb::LastConfigUpdateRegKey(kProject, type));
    }
    // The practice's record of one of its types (an empty one where none).
    qb::TPracticeRecord Record(const std::string& type) {
        return qb::PracticeRecordOf(km::TDir::Open(ConfigDir()), kProject, type);
    }
    // The release taken back: the practice's for its types, this machine's
    // otherwise.
    std::string TakenBack(const std::string& type) {
        if (!qb::IsPracticeType(type)) {
            return Value(qb::RolledBackReleaseRegKey(kProject, type));
        }
        const qb::TPracticeRecord record = Record(type);
        return record.TakenBack.empty() ? "" : record.TakenBack.back().Date;
    }
    std::vector<qb::TKeptVersion> Kept() {
        return qb::KeptVersions(kProject, settings, km::TDir::Open(ConfigDir()));
    }

    std::vector<qb::TRolledBackByHand> RollBackByHand(const std::vector<std::string>& types) {
        const qb::TWorld real = qb::RealWorld();
        const qb::TWorld world{real.Fetcher, settings, real.Clock};
        qb::TRunRequest request;
        request.Settings = Settings();
        const qb::TRollbackReport report = qb::RollBackByHand(request, world, types, {});
        EXPECT_TRUE(report.Problem.Empty()) << qb::ProblemTextGerman(report.Problem);
        return report.Types;
    }

    static const qb::TTypeReport& TypeOf(const qb::TRunReport& report, const std::string& type) {
        for (const qb::TTypeReport& entry : report.Types) {
            if (entry.Type == type) {
                return entry;
            }
        }
        ADD_FAILURE() << "no report of " << type;
        return report.Types.front();
    }

    // Nothing of a kept or pending version, and no journal, is left.
    void ExpectNothingKept() {
        for (const fs::path& dir : {ConfigDir(), InstallDir()}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name.find("~qb") == std::string::npos || name == "~qbcache" ||
                            name == "~qbstatus")
                    << "left: " << entry.path();
            }
        }
    }
};

TEST_F(SelfCheckTest, AFailedCheckTakesTheReleaseBackToTheByteAndItIsNeverFetchedAgain) {
    Publish({{"dev", kBrokenDev}, {"patch", kBrokenPatch}}, "20261211");
    const Snapshot config = Take(ConfigDir());
    const Snapshot install = Take(InstallDir());

    const qb::TRunReport report = RunCore(km::RealFileSystem());
    for (const char* type : {"dev", "patch"}) {
        SCOPED_TRACE(type);
        const qb::TTypeReport& entry = TypeOf(report, type);
        EXPECT_EQ(entry.Code(), -11);
        EXPECT_EQ(entry.Outcome(), qb::TOutcome::RolledBack);
        EXPECT_FALSE(entry.Installed);
        EXPECT_EQ(Recorded(type), "");
        EXPECT_EQ(TakenBack(type), "20261211");
    }
    EXPECT_TRUE(report.Check.Ran);
    EXPECT_FALSE(report.Check.Passed);
    EXPECT_EQ(report.Check.Problem.Id, qb::TProblemId::CheckFailed);
    // The exit status and the last lines of its output, in the box's text.
    const std::string text = qb::ProblemTextGerman(TypeOf(report, "dev").Message);
    EXPECT_NE(text.find("(Status 3)"), std::string::npos) << text;
    EXPECT_NE(text.find("a file says it is broken"), std::string::npos) << text;
    EXPECT_EQ(qb::ProblemTextGerman(report.Problem), text);
    EXPECT_TRUE(report.Recheck.Ran);
    EXPECT_TRUE(report.Recheck.Passed);
    EXPECT_EQ(Take(ConfigDir()), config);
    EXPECT_EQ(Take(InstallDir()), install);
    ExpectNothingKept();
    EXPECT_TRUE(Kept().empty());

    // The next run: nothing fetched, no check; the release taken back is
    // said as what it is, never as current, and with no release recorded
    // before it, the type is a failure of the run (the window's code stays
    // the one of nothing new).
    fs::remove(ProjectDir() / "dev.zip");
    fs::remove(ProjectDir() / "patch.zip");
    const qb::TRunReport next = RunCore(km::RealFileSystem());
    for (const char* type : {"dev", "patch"}) {
        EXPECT_EQ(TypeOf(next, type).Code(), -1001) << type;
        EXPECT_EQ(TypeOf(next, type).Outcome(), qb::TOutcome::TakenBack) << type;
        EXPECT_EQ(TypeOf(next, type).Offered, "20261211") << type;
        EXPECT_TRUE(qb::TypeFailed(TypeOf(next, type))) << type;
    }
    EXPECT_TRUE(TypeOf(next, "dev").TakenBackForPractice);
    EXPECT_FALSE(TypeOf(next, "patch").TakenBackForPractice);
    EXPECT_FALSE(next.Check.Ran);
    EXPECT_FALSE(qb::RunSucceeded(next));
    EXPECT_EQ(Take(InstallDir()), install);
}

// A self-test written the usual way: it finds what lies beside it through
// `dirname "$0"`, and the product through QB_INSTALL_DIR; it starts in its
// own folder.
TEST_F(SelfCheckTest, ASelfTestFindsItsOwnFolderAndTheInstallation) {
    const std::string install = InstallDir().string();
    kmtest::WriteTextFile(InstallDir() / "bin/expected.sh", "expected='" + install + "'\n");
    kmtest::WriteTextFile(
        InstallDir() / "bin/selftest",
        "#!/bin/sh\n"
        ". \"$(dirname \"$0\")/expected.sh\" || exit 4\n"
        "[ \"$QB_INSTALL_DIR\" = \"$expected\" ] || { echo \"QB_INSTALL_DIR=$QB_INSTALL_DIR\"; "
        "exit 5; }\n"
        "grep -q v2 \"$QB_INSTALL_DIR/app.bin\" || exit 6\n"
        "[ \"$(pwd -P)\" = \"$(cd \"$expected/bin\" && pwd -P)\" ] || { pwd; exit 7; }\n");
    fs::permissions(InstallDir() / "bin/selftest", fs::perms(0755));
    healthCheck.Program = "bin/selftest";
    healthCheck.Params = "";
    Publish({{"patch", {{"app.bin", "v2"}}}}, "20261211");

    const qb::TRunReport report = RunCore(km::RealFileSystem());
    EXPECT_TRUE(report.Check.Ran);
    EXPECT_TRUE(report.Check.Passed) << qb::ProblemTextGerman(report.Check.Problem);
    EXPECT_EQ(qb::CombinedResultCode(report), 2) << qb::ProblemTextGerman(report.Problem);
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v2");
}

// Release 1 passes, release 2 fails and goes, release 3 passes: release 1's
// version is the one kept, and a rollback by hand puts it back exactly.
TEST_F(SelfCheckTest, ALaterReleaseInstallsAndKeepsTheVersionBeforeItForARollbackByHand) {
    const Tree dev1{{"d.txt", "dev one"}, {"one.txt", "1"}};
    const Tree patch1{{"app.bin", "v1.1"}, {"lib", "/"}, {"lib/one.so", "1"}};
    Publish({{"dev", dev1}, {"patch", patch1}}, "20261201");
    qb::TRunReport report = RunCore(km::RealFileSystem());
    ASSERT_EQ(qb::CombinedResultCode(report), 3) << qb::ProblemTextGerman(report.Problem);
    EXPECT_TRUE(report.Check.Passed);
    const Snapshot config1 = Take(ConfigDir() / "dev");
    const Snapshot install1 = Take(InstallDir());

    Publish({{"dev", kBrokenDev}, {"patch", kBrokenPatch}}, "20261205");
    report = RunCore(km::RealFileSystem());
    EXPECT_EQ(TypeOf(report, "dev").Code(), -11);
    EXPECT_EQ(Recorded("dev"), "20261201");
    EXPECT_EQ(Take(ConfigDir() / "dev"), config1);

    Publish({{"dev", kGoodDev}, {"patch", kGoodPatch}}, "20261209");
    report = RunCore(km::RealFileSystem());
    ASSERT_EQ(qb::CombinedResultCode(report), 3) << qb::ProblemTextGerman(report.Problem);
    EXPECT_TRUE(report.Check.Passed);
    EXPECT_FALSE(report.Recheck.Ran);
    EXPECT_EQ(ReadTree(ConfigDir() / "dev"), kGoodDev);
    EXPECT_EQ(kmtest::ReadTextFile(InstallDir() / "app.bin"), "v3");
    const std::vector<qb::TKeptVersion> kept = Kept();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].Type, "dev");
    EXPECT_EQ(kept[0].Date, "20261201");
    EXPECT_EQ(kept[1].Type, "patch");
    EXPECT_EQ(kept[1].Date, "20261201");

    const std::vector<qb::TRolledBackByHand> done = RollBackByHand({"dev", "partner", "patch"});
    ASSERT_EQ(done.size(), 3u);
    EXPECT_TRUE(done[0].Done);
    EXPECT_EQ(done[0].Restored, "20261201");
    EXPECT_EQ(done[0].TakenBack, "20261209");
    EXPECT_FALSE(done[1].Done);  // partner has no release, nothing kept
    EXPECT_TRUE(done[2].Done);
    EXPECT_EQ(Take(ConfigDir() / "dev"), config1);
    EXPECT_EQ(Take(InstallDir()), install1);
    EXPECT_EQ(Recorded("dev"), "20261201");
    EXPECT_EQ(Recorded("patch"), "20261201");
    EXPECT_TRUE(Kept().empty());
    ExpectNothingKept();
    // Once is all: nothing is kept now.
    EXPECT_FALSE(RollBackByHand({"dev"}).at(0).Done);

    // The release taken back by hand is not offered again.
    report = RunCore(km::RealFileSystem());
    EXPECT_EQ(TypeOf(report, "dev").Code(), -1001);
    EXPECT_EQ(TypeOf(report, "patch").Code(), -1001);
    EXPECT_EQ(Take(InstallDir()), install1);
}

// A check that hangs (with a child of its own that holds its output) is
// ended at its time; one that the old version lacks fails on it too, and
// that is reported, not rolled back again.
TEST_F(SelfCheckTest, AHangingCheckIsEndedAndACheckMissingFromTheOldVersionDoesNotLoop) {
    struct TCase {
        const char* name;
        std::string newScript;  // shipped with the patch
        bool oldHasCheck;
        qb::TProblemId failure;
        qb::TProblemId recheck;
    };
    const TCase cases[] = {
        {"hangs", "#!/bin/sh\nsleep 300 &\nsleep 300\n", true, qb::TProblemId::CheckTimedOut,
         qb::TProblemId::CheckTimedOut},
        {"missing before", "#!/bin/sh\nexit 1\n", false, qb::TProblemId::CheckFailed,
         qb::TProblemId::CheckNotStarted},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProduct();
        healthCheck.TimeoutSeconds = 1;
        if (c.oldHasCheck) {
            WriteCheck(c.newScript);
        }
        const Snapshot install = Take(InstallDir());
        // The script is executable once unpacked only as a file of the
        // package, so the release installs it as the installation has it.
        Publish({{"patch", {{"app.bin", "v2"}, {"check.sh", c.newScript}}}}, "20261211");
        const auto start = std::chrono::steady_clock::now();
        const qb::TRunReport report = RunCore(km::RealFileSystem());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(60)) << "the check was not ended";
        EXPECT_EQ(TypeOf(report, "patch").Code(), -11);
        EXPECT_EQ(report.Check.Problem.Id, c.failure)
            << qb::ProblemTextGerman(report.Check.Problem);
        EXPECT_TRUE(report.Recheck.Ran);
        EXPECT_FALSE(report.Recheck.Passed);
        EXPECT_EQ(report.Recheck.Problem.Id, c.recheck)
            << qb::ProblemTextGerman(report.Recheck.Problem);
        EXPECT_EQ(Take(InstallDir()), install);
        const qb::TRunReport next = RunCore(km::RealFileSystem());
        EXPECT_EQ(TypeOf(next, "patch").Code(), -1001);
        EXPECT_FALSE(next.Check.Ran);
    }
}

// Each file-system call of a run whose check fails, failed in turn: each
// type is its old or new content, complete, its date recorded for what is
// there; the next run finishes the rollback (or installs and takes back
// what the failed call kept from installing), and the product ends as it
// was.
TEST_F(SelfCheckTest, EveryFaultDuringInstallCheckAndRollbackLeavesOldOrNewAndEndsOld) {
    Publish({{"dev", kBrokenDev}, {"patch", kBrokenPatch}}, "20261211");
    const Tree oldDev = ReadTree(ConfigDir() / "dev");
    const Tree oldInstall = ReadTree(InstallDir());
    Tree newInstall = oldInstall;
    for (const auto& [path, content] : kBrokenPatch) {
        newInstall[path] = content;
    }
    // What a type holds, without what a failed call may leave beside it for
    // the next run (a backup, a journal, a kept version, a waiting archive).
    const auto state = [](Tree tree) {
        std::erase_if(tree, [](const auto& entry) {
            return entry.first.starts_with(".~qb") || entry.first.starts_with("~qb");
        });
        tree.erase("dev.zip");
        return tree;
    };
    kmtest::TFaultFileSystem counting;
    const qb::TRunReport clean = RunCore(counting);
    ASSERT_EQ(TypeOf(clean, "dev").Code(), -11);
    int points = 0;
    for (int op = 0; op < static_cast<int>(kmtest::TFsOp::Count); ++op) {
        const auto kind = static_cast<kmtest::TFsOp>(op);
        for (int nth = 1; nth <= counting.Calls(kind); ++nth) {
            SCOPED_TRACE(std::string(kmtest::FsOpName(kind)) + " #" + std::to_string(nth));
            ResetProduct();
            WriteCheck(kCheckScript);
            kmtest::TFaultFileSystem failing;
            failing.FailAt(kind, nth, EIO, false);
            const qb::TRunReport report = RunCore(failing);
            const Tree dev = state(ReadTree(ConfigDir() / "dev"));
            const Tree install = state(ReadTree(InstallDir()));
            // A rollback a failed call interrupted is one the next run
            // finishes, and the record says so.
            const std::optional<qb::TPracticePending> devPending = Record("dev").Pending;
            const bool rollbackLeft =
                Value(qb::PendingCheckRegKey(kProject)).starts_with("rollback;") ||
                (devPending && devPending->Mode == qb::TPracticePending::TMode::Rollback);
            if (!rollbackLeft) {
                EXPECT_TRUE(dev == oldDev || dev == kBrokenDev) << "dev neither old nor new";
                EXPECT_EQ(Recorded("dev"), dev == oldDev ? "" : "20261211");
                EXPECT_TRUE(install == oldInstall || install == newInstall)
                    << "the installation neither old nor new";
                EXPECT_EQ(Recorded("patch"), install == oldInstall ? "" : "20261211");
            }
            const qb::TRunReport next = RunCore(km::RealFileSystem());
            const auto describe = [](const qb::TRunReport& r) {
                std::string text;
                for (const qb::TTypeReport& type : r.Types) {
                    text += type.Type + "=" + std::to_string(type.Code()) + " " +
                            qb::ProblemTextGerman(type.Problem) + "; ";
                }
                return text + " check " + (r.Check.Ran ? "ran" : "not run") + " " +
                       (r.Check.Passed ? "passed" : "failed");
            };
            SCOPED_TRACE("failed run: " + describe(report) + "\nnext run: " + describe(next));
            EXPECT_EQ(ReadTree(ConfigDir() / "dev"), oldDev);
            EXPECT_EQ(ReadTree(InstallDir()), oldInstall);
            EXPECT_EQ(Recorded("dev"), "");
            EXPECT_EQ(Recorded("patch"), "");
            ExpectNothingKept();
            ++points;
            if (HasFailure()) {
                return;
            }
        }
    }
    std::printf("[ measure  ] %d fault points in a run whose check fails\n", points);
    EXPECT_GT(points, 50);
}

// A run killed while the new dev folder and the old one changed places: the
// old one waits at the incoming name or the new one does, and which is
// which the practice's record tells (what stood there before). The next run
// keeps the old one as the version before, or drops the new one, and then
// installs and checks the release: the version kept is never lost.
TEST_F(SelfCheckTest, ARunKilledDuringTheSwapLeavesNothingTheNextRunCannotTellApart) {
    const Tree dev1{{"d.txt", "dev one"}};
    const Tree dev2{{"d.txt", "dev two"}};
    for (const bool swapped : {true, false}) {
        SCOPED_TRACE(swapped ? "killed after the swap" : "killed before the swap");
        ResetProduct();
        WriteCheck(kCheckScript);
        Publish({{"dev", dev1}}, "20261201");
        ASSERT_EQ(qb::CombinedResultCode(RunCore(km::RealFileSystem())), 1);
        // What the killed run left: its record, and the two folders.
        const km::TDir config = km::TDir::Open(ConfigDir());
        qb::TPracticeRecord record = Record("dev");
        ASSERT_TRUE(record.Release);
        record.Pending = qb::TPracticePending{
            qb::TPracticePending::TMode::Unchecked, *record.Release, "", "", "ws", "t"};
        ASSERT_TRUE(qb::SavePracticeRecord(config, record));
        if (swapped) {
            fs::rename(ConfigDir() / "dev", ConfigDir() / "~qbincoming.dev");
            kmtest::MakeTree(ConfigDir() / "dev", dev2);
        } else {
            kmtest::MakeTree(ConfigDir() / "~qbincoming.dev", dev2);
        }
        Publish({{"dev", dev2}}, "20261202");
        const qb::TRunReport report = RunCore(km::RealFileSystem());
        EXPECT_EQ(qb::CombinedResultCode(report), 1) << qb::ProblemTextGerman(report.Problem);
        EXPECT_TRUE(report.Check.Passed);
        EXPECT_EQ(ReadTree(ConfigDir() / "dev"), dev2);
        EXPECT_FALSE(fs::exists(ConfigDir() / "~qbincoming.dev"));
        const std::vector<qb::TKeptVersion> kept = Kept();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].Date, "20261201");
        EXPECT_EQ(ReadTree(ConfigDir() / "~qbkept.dev"), dev1);
    }
}

// A release installed where the descriptor no longer names a check keeps no
// version before it; the one kept earlier would take a rollback by hand to
// a mix of both, so it goes.
TEST_F(SelfCheckTest, AnInstallWithoutACheckDropsTheVersionKeptEarlier) {
    Publish({{"dev", {{"d.txt", "dev one"}}}, {"patch", {{"app.bin", "v1.1"}}}}, "20261201");
    ASSERT_EQ(qb::CombinedResultCode(RunCore(km::RealFileSystem())), 3);
    ASSERT_EQ(Kept().size(), 2u);
    healthCheck = {};
    Publish({{"dev", {{"d.txt", "dev two"}}}, {"patch", {{"app.bin", "v1.2"}}}}, "20261202");
    ASSERT_EQ(qb::CombinedResultCode(RunCore(km::RealFileSystem())), 3);
    EXPECT_TRUE(Kept().empty());
    ExpectNothingKept();
    EXPECT_FALSE(RollBackByHand({"dev", "patch"}).at(0).Done);
    EXPECT_EQ(kmtest::ReadTextFile(ConfigDir() / "dev/d.txt"), "dev two");
}

// Every file-system call of a rollback by hand, failed in turn: what it
// could not finish, the next run finishes before anything else, and the
// product ends at the version kept, with its date.
TEST_F(SelfCheckTest, EveryFaultDuringARollbackByHandIsFinishedByTheNextRun) {
    const Tree dev1{{"d.txt", "dev one"}, {"one.txt", "1"}};
    Publish({{"dev", dev1}, {"patch", {{"app.bin", "v1.1"}, {"lib/one.so", "1"}}}}, "20261201");
    ASSERT_EQ(qb::CombinedResultCode(RunCore(km::RealFileSystem())), 3);
    const auto state = [](Tree tree) {
        std::erase_if(tree, [](const auto& entry) {
            return entry.first.starts_with(".~qb") || entry.first.starts_with("~qb");
        });
        return tree;
    };
    const Tree install1 = state(ReadTree(InstallDir()));
    Publish({{"dev", kGoodDev}, {"patch", kGoodPatch}}, "20261209");
    ASSERT_EQ(qb::CombinedResultCode(RunCore(km::RealFileSystem())), 3);

    SaveProduct();
    kmtest::TFaultFileSystem counting;
    {
        const km::TFileSystemScope scope(counting);
        ASSERT_TRUE(RollBackByHand({"dev", "patch"}).at(1).Done);
    }
    int points = 0;
    for (int op = 0; op < static_cast<int>(kmtest::TFsOp::Count); ++op) {
        const auto kind = static_cast<kmtest::TFsOp>(op);
        for (int nth = 1; nth <= counting.Calls(kind); ++nth) {
            SCOPED_TRACE(std::string(kmtest::FsOpName(kind)) + " #" + std::to_string(nth));
            RestoreProduct();
            kmtest::TFaultFileSystem failing;
            failing.FailAt(kind, nth, EIO, false);
            std::vector<qb::TRolledBackByHand> done;
            {
                const km::TFileSystemScope scope(failing);
                done = RollBackByHand({"dev", "patch"});
            }
            RunCore(km::RealFileSystem());
            // A rollback the failed call kept from beginning (its record
            // could not be read) moved nothing and is done again now.
            for (const qb::TRolledBackByHand& type : done) {
                if (!type.Done && !type.Refused.Empty()) {
                    EXPECT_TRUE(RollBackByHand({type.Type}).at(0).Done) << type.Type;
                }
            }
            EXPECT_EQ(ReadTree(ConfigDir() / "dev"), dev1);
            EXPECT_EQ(state(ReadTree(InstallDir())), install1);
            EXPECT_EQ(Recorded("dev"), "20261201");
            EXPECT_EQ(Recorded("patch"), "20261201");
            ExpectNothingKept();
            ++points;
            if (HasFailure()) {
                return;
            }
        }
    }
    std::printf("[ measure  ] %d fault points in a rollback by hand\n", points);
    EXPECT_GT(points, 10);
}

}  // namespace
