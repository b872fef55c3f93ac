// Every workstation's last run in the practice's shared folder: one file
// per installation, written whole or not at all and never through a link,
// its last success carried from run to run; read back, only what is a
// status file of a workstation and a record is shown, ordered by host.

#include "quorbel/run/PracticeStatus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "StepContext.h"
#include "support/FaultFileSystem.h"

namespace {

namespace fs = std::filesystem;

// One "patch" type, installed; RecordOfRun counts this report as a success.
qb::TRunReport Succeeded() {
    qb::TRunReport report;
    qb::TTypeReport type;
    type.Type = "patch";
    type.Result = qb::TTypeResult::Installed;
    type.Installed = true;
    report.Types = {type};
    return report;
}

// The same report with its one type failed to download and not installed, so RecordOfRun does not
// count it as a success.
qb::TRunReport Failed() {
    qb::TRunReport report = Succeeded();
    report.Types[0].Result = qb::TTypeResult::DownloadFailed;
    report.Types[0].Installed = false;
    return report;
}

std::string Repeated(const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// Tab, newline and carriage return become \x09, \x0a and \x0d. Valid UTF-8 such as é is kept as it
// is, while a stray 0xff byte becomes \xff. Text of exactly kMaxStatusField characters is kept
// whole; one character more is cut to kMaxStatusField and "..." is added.
TEST(PracticeStatus, AFieldIsOneEscapedLineAndBounded) {
    const struct {
        std::string text;
        std::string field;
    } cases[] = {
        {"ws1", "ws1"},
        {"a\tb\nc\r", "a\\x09b\\x0ac\\x0d"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},
        {std::string(qb::kMaxStatusField, 'x'), std::string(qb::kMaxStatusField, 'x')},
        {std::string(qb::kMaxStatusField + 1, 'x'), std::string(qb::kMaxStatusField, 'x') + "..."},
        // Bounded after escaping: a line breaks into four characters each.
        {std::string(qb::kMaxStatusField, '\n'),
         Repeated("\\x0a", qb::kMaxStatusField / 4) + "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qb::StatusField(c.text), c.field) << c.text.substr(0, 20);
    }
}

// LastSuccess is the run's own time only for a success. A failure, or a Stopped report even when
// its types installed, carries previous->LastSuccess, and with no previous record it is empty.
TEST(PracticeStatus, ARunsLastSuccessIsItsOwnOrTheOneBefore) {
    qb::TRunRecord previous;
    previous.LastSuccess = "2026-12-01T00:00:00Z";
    qb::TRunReport stopped = Succeeded();
    stopped.Stopped = true;
    const struct {
        const char* name;
        qb::TRunReport report;
        const qb::TRunRecord* previous;
        const char* lastSuccess;
    } cases[] = {
        {"a success", Succeeded(), &previous, "2026-12-20T08:00:00Z"},
        {"a failure", Failed(), &previous, "2026-12-01T00:00:00Z"},
        {"a stop", stopped, &previous, "2026-12-01T00:00:00Z"},
        {"a failure, the first run", Failed(), nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qb::TRunRecord record =
            qb::RecordOfRun(c.report, "/opt/tolvan/", "2026-12-20T08:00:00Z", c.previous);
        EXPECT_EQ(record.Time, "2026-12-20T08:00:00Z");
        EXPECT_EQ(record.LastSuccess, c.lastSuccess);
        EXPECT_EQ(record.InstallDir, "/opt/tolvan/");
        EXPECT_EQ(record.Host, qb::ThisHostName());
        EXPECT_EQ(record.Machine, qb::ThisMachineId());
        EXPECT_EQ(record.Report.Types.size(), 1u);
    }
    // The machine id used to name status files is 32 lowercase hexadecimal digits.
    const std::string machine = qb::ThisMachineId();
    EXPECT_EQ(machine.size(), 32u);
    EXPECT_EQ(machine.find_first_not_of("0123456789abcdef"), std::string::npos) << machine;
}

class PracticeStatusFolderTest : public ::testing::Test {
  protected:
    const km::TDir& Config() const { return step.Context().Folders.Config(); }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(step.StatusDir())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    qbtest::TStepContext step;
};

// Two runs of /opt/a/ and one of /opt/b/ leave two files, one for each installation folder. The
// failed second run of /opt/a/ carries the success of its first run, while /opt/b/ never
// succeeded.
TEST_F(PracticeStatusFolderTest, EachInstallationHasItsFileAndItsLastSuccessIsCarried) {
    ASSERT_TRUE(qb::WritePracticeStatus(Config(), "/opt/a/", Succeeded(), "2026-12-19T08:00:00Z"));
    ASSERT_TRUE(qb::WritePracticeStatus(Config(), "/opt/a/", Failed(), "2026-12-20T08:00:00Z"));
    ASSERT_TRUE(qb::WritePracticeStatus(Config(), "/opt/b/", Failed(), "2026-12-20T09:00:00Z"));
    EXPECT_EQ(Files().size(), 2u);
    const std::vector<qb::TRunRecord> machines = qb::ReadPracticeStatus(Config());
    ASSERT_EQ(machines.size(), 2u);
    EXPECT_EQ(machines[0].InstallDir, "/opt/a/");
    EXPECT_EQ(machines[0].Time, "2026-12-20T08:00:00Z");
    EXPECT_EQ(machines[0].LastSuccess, "2026-12-19T08:00:00Z");
    EXPECT_EQ(machines[1].InstallDir, "/opt/b/");
    EXPECT_EQ(machines[1].LastSuccess, "");
    for (const std::string& name : Files()) {
        // Each name begins with this machine's id and "-", and each file can be read by others.
        EXPECT_TRUE(name.starts_with(qb::ThisMachineId() + "-")) << name;
        EXPECT_EQ(fs::status(step.StatusDir() / name).permissions() & fs::perms::others_read,
                  fs::perms::others_read)
            << name;
    }
    // Without a data folder there is nowhere to write, so the write reports false.
    qbtest::TStepContext noData(false);
    EXPECT_FALSE(qb::WritePracticeStatus(noData.Context().Folders.Config(), "/opt/a/", Failed(),
                                         "2026-12-20T08:00:00Z"));
}

// Only status files that hold a record are read, in the order of their
// hosts; whatever else the product's users left there is passed over.
TEST_F(PracticeStatusFolderTest, OnlyRecordsOfStatusFilesAreReadInTheOrderOfTheirHosts) {
    // Each of its own installation folder, in the other order.
    const auto record = [](const std::string& host, const std::string& installDir = "/opt/a/") {
        // A successful run's record with no previous record and the host replaced; WriteRunRecord
        // turns it into the text a status file holds.
        qb::TRunRecord record =
            qb::RecordOfRun(Succeeded(), installDir, "2026-12-20T08:00:00Z", nullptr);
        record.Host = host;
        return qb::WriteRunRecord(record);
    };
    fs::create_directories(step.StatusDir());
    const fs::path dir = step.StatusDir();
    // Only bbbb-1, aaaa-2 and cccc-3 count. dddd-4 holds no record, AAAA-5 has capitals in its
    // name, eeee-6 ends in ".part", notes.txt and ".status" lack the form of a status file's name,
    // and ffff-7 is a link.
    kmtest::WriteTextFile(dir / "bbbb-1.status", record("zeta", "/opt/a/"));
    kmtest::WriteTextFile(dir / "aaaa-2.status", record("mu", "/opt/m/"));
    kmtest::WriteTextFile(dir / "cccc-3.status", record("alpha", "/opt/z/"));
    kmtest::WriteTextFile(dir / "dddd-4.status", "no record");
    kmtest::WriteTextFile(dir / "AAAA-5.status", record("capitals"));
    kmtest::WriteTextFile(dir / "eeee-6.status.part", record("staged"));
    kmtest::WriteTextFile(dir / "notes.txt", record("notes"));
    kmtest::WriteTextFile(dir / ".status", record("no name"));
    kmtest::WriteTextFile(step.sandbox.Root() / "elsewhere.status", record("linked"));
    fs::create_symlink(step.sandbox.Root() / "elsewhere.status", dir / "ffff-7.status");
    std::vector<std::string> hosts;
    for (const qb::TRunRecord& machine : qb::ReadPracticeStatus(Config())) {
        hosts.push_back(machine.Host);
    }
    // Ordered by host, not by file name (aaaa-2 is "mu") nor by installation folder (/opt/z/ is
    // "alpha").
    EXPECT_EQ(hosts, (std::vector<std::string>{"alpha", "mu", "zeta"}));
}

// A status folder that is a link is neither read nor written through.
TEST_F(PracticeStatusFolderTest, AStatusFolderThatIsALinkIsNotFollowed) {
    const fs::path elsewhere = step.sandbox.Root() / "elsewhere";
    fs::create_directories(elsewhere);
    qb::TRunRecord other = qb::RecordOfRun(Succeeded(), "/x/", "2026-12-20T08:00:00Z", nullptr);
    kmtest::WriteTextFile(elsewhere / "aaaa-1.status", qb::WriteRunRecord(other));
    fs::create_directory_symlink(elsewhere, step.StatusDir());
    // Through the link nothing is read, although the folder it leads to holds a record.
    EXPECT_TRUE(qb::ReadPracticeStatus(Config()).empty());
    // The write still succeeds: it puts a real folder where the link was and writes there, and the
    // folder the link led to keeps only its one file.
    EXPECT_TRUE(qb::WritePracticeStatus(Config(), "/opt/a/", Failed(), "2026-12-20T08:00:00Z"));
    EXPECT_FALSE(fs::is_symlink(step.StatusDir()));
    EXPECT_EQ(qb::ReadPracticeStatus(Config()).size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

// A file that cannot be written whole is not written: the one before stays.
TEST_F(PracticeStatusFolderTest, AFailedWriteLeavesTheFileBefore) {
    // A good record from the 19th comes first. Then a failing Write or a failing Fsync, each with
    // ENOSPC, must make the write return false while that record stays and no other file is left
    // behind.
    ASSERT_TRUE(qb::WritePracticeStatus(Config(), "/opt/a/", Succeeded(), "2026-12-19T08:00:00Z"));
    for (const kmtest::TFsOp op : {kmtest::TFsOp::Write, kmtest::TFsOp::Fsync}) {
        SCOPED_TRACE(kmtest::FsOpName(op));
        kmtest::TFaultFileSystem files;
        files.FailAt(op, 1, ENOSPC, true);
        {
            const km::TFileSystemScope scope(files);
            EXPECT_FALSE(
                qb::WritePracticeStatus(Config(), "/opt/a/", Failed(), "2026-12-20T08:00:00Z"));
        }
        EXPECT_TRUE(files.Fired());
        const std::vector<qb::TRunRecord> machines = qb::ReadPracticeStatus(Config());
        ASSERT_EQ(machines.size(), 1u);
        EXPECT_EQ(machines[0].Time, "2026-12-19T08:00:00Z");
        EXPECT_EQ(Files().size(), 1u);
    }
}

}  // namespace
