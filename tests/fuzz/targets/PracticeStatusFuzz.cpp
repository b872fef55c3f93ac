// The practice's status folder in the shared data folder, which every
// product user may write: the input is its practice.id (none when empty)
// and three workstations' status files (FuzzInput.h). Read as a run and
// --practice-status read them: whatever the bytes, a status shows only
// printable, bounded fields, the practice's id is 32 hexadecimal digits and
// stays the same from one run to the next, a valid id found there is the
// one taken, and nothing outside the data folder's configuration folder is
// changed (TGuardFileSystem aborts first).

#include "MemorySettings.h"
#include "common/files/Dir.h"
#include "common/files/FileSystem.h"
#include "quorbel/model/ProductFolders.h"
#include "quorbel/model/RunContext.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/run/PracticeId.h"
#include "quorbel/run/PracticeStatus.h"
#include "quorbel/run/RunRecord.h"
#include "support/FuzzCheck.h"
#include "support/FuzzInput.h"
#include "support/GuardFileSystem.h"
#include "support/ScratchFolder.h"

namespace {

constexpr size_t kStatusFiles = 3;
constexpr size_t kMaxIdFile = 256;

// Nothing is fetched to find the practice's id.
class TNoFetcher : public qb::IFetcher {
  public:
    qb::TFetchResult Fetch(const std::string& url, const km::TDir&, const std::string&,
                           const qb::TFetchOptions&, const std::function<void(int64_t)>&,
                           const std::function<bool()>&) override {
        kmfuzz::FuzzFault("the practice's id fetched " + url);
    }
};

class TFixedClock : public qb::IClock {
  public:
    std::chrono::system_clock::time_point Now() override {
        return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20'000));
    }
    std::chrono::steady_clock::time_point Steady() override { return {}; }
    void SleepFor(std::chrono::milliseconds) override {}
};

// What a record read back keeps: bounded texts, no more types than a run
// has, and its shown form (JSON as --practice-status --json prints it, each
// field as a line shows it) printable ASCII whatever the file held.
void CheckRecord(const qb::TRunRecord& record) {
    for (const std::string* field :
         {&record.Host, &record.Machine, &record.InstallDir, &record.Time, &record.LastSuccess}) {
        kmfuzz::FuzzCheck(field->size() <= qb::kMaxRecordText, "a record's text beyond its bound");
        for (const char c : qb::StatusField(*field)) {
            kmfuzz::FuzzCheck(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                              "a control byte shown from a status file");
        }
    }
    kmfuzz::FuzzCheck(record.Report.Types.size() <= 8, "more types than a record holds");
    for (const qb::TTypeReport& type : record.Report.Types) {
        for (const std::string* field : {&type.Type, &type.Date, &type.Offered, &type.Url}) {
            kmfuzz::FuzzCheck(field->size() <= qb::kMaxRecordText,
                              "a type's text beyond its bound");
        }
    }
    const std::string shown = qb::DumpJson(qb::RunRecordJson(record, qb::ProblemTextGerman));
    for (const char c : shown) {
        kmfuzz::FuzzCheck(
            static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f,
            "a byte of a status file shown as it was");
    }
}

bool IsId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts = kmfuzz::SplitParts(data, size, 1 + kStatusFiles);
    for (size_t i = 1; i <= kStatusFiles; ++i) {
        if (const std::optional<qb::TRunRecord> record = qb::ReadRunRecord(parts[i])) {
            CheckRecord(*record);
        }
    }

    const std::string dataDir = kmfuzz::FreshFolder("data");
    const std::string config = dataDir + "/config";
    const std::string statusFolder = config + "/" + qb::kPracticeStatusFolder;
    if (!parts[0].empty()) {
        kmfuzz::WriteFileAt(statusFolder + "/practice.id", parts[0]);
    }
    for (size_t i = 1; i <= kStatusFiles; ++i) {
        kmfuzz::WriteFileAt(statusFolder + "/0123456789abcdef-" + std::to_string(i) + ".status",
                            parts[i]);
    }
    // A file the product could have written: the id on its first line, and
    // no more than an id file may hold.
    const std::string first = parts[0].substr(0, parts[0].find('\n'));
    const bool validThere = parts[0].size() <= kMaxIdFile && IsId(first);

    qbtest::TMemorySettings settings;
    settings.Product[qb::kDatabaseDirValue] = dataDir;
    qb::TProductFolders folders(settings);
    kmfuzz::FuzzCheck(folders.Config().Valid(), "no configuration folder");
    TNoFetcher fetcher;
    TFixedClock clock;
    const qb::TWorld world{fetcher, settings, clock};
    const qb::TRunRequest request;
    const std::function<bool()> noStop;
    km::TWorkDir downloads;
    qb::TFollowUp followUp;
    const qb::TRunContext context{
        request, world,     noStop,   nullptr, "quorbel", "http://127.0.0.1/quorbel/", {}, {},
        folders, downloads, followUp, {},      false};

    kmfuzz::TGuardFileSystem guard(config);
    const km::TFileSystemScope scope(guard);
    const std::vector<qb::TRunRecord> machines = qb::ReadPracticeStatus(folders.Config());
    kmfuzz::FuzzCheck(machines.size() <= kStatusFiles, "more workstations than status files");
    for (const qb::TRunRecord& machine : machines) {
        CheckRecord(machine);
    }
    const std::string id = qb::PracticeId(context);
    kmfuzz::FuzzCheck(IsId(id), "a practice id that is none: " + id);
    kmfuzz::FuzzCheck(!validThere || id == first, "the practice's valid id replaced");
    kmfuzz::FuzzCheck(qb::PracticeId(context) == id, "the practice's id changed between runs");
    kmfuzz::FuzzCheck(qb::KeptPracticeId(context) == id, "the practice's id not kept");
    return 0;
}
