/*
 * Turns one practice record into text and back, and keeps it as a file in the status folder of the
 * held configuration folder. The text is the magic line followed by one line per item: a key, then
 * tab-separated fields, each escaped by StatusField. WritePracticeRecord keeps at most the last 32
 * taken-back releases and writes the controls and the seen release only when they are set.
 * ReadPracticeRecord ignores lines with an unknown key or the wrong number of fields. It rejects a
 * text whose project or type differs from the one asked for. LoadPracticeRecord and
 * SavePracticeRecord do the file work, logging why a read or write failed. PracticeRecordOf falls
 * back to a new record that carries the project and type.
 */
#include "quorbel/run/PracticeRecord.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "common/base/KmDebug.h"
#include "common/base/NumberText.h"
#include "common/base/SysError.h"
#include "common/base/TextUtil.h"
#include "common/files/FolderMode.h"
#include "common/files/SafeName.h"
#include "quorbel/integrity/TrustedEntries.h"
#include "quorbel/model/UpdateTypes.h"
#include "quorbel/run/PracticeStatus.h"

namespace qb {
namespace {

// The first line must be exactly this text, or ReadPracticeRecord takes the file for no record.
constexpr const char* kMagic = "qbpractice 1";
constexpr const char* kSuffix = ".practice";
// No honest record comes near this: a few bounded lines.
constexpr int64_t kMaxFileBytes = 16 * 1024;
// The releases taken back that are remembered; the oldest go first.
constexpr size_t kMaxBans = 32;

// Project "p" and type "dev" give "p.dev.practice".
std::string FileName(const std::string& project, const std::string& type) {
    return project + "." + type + kSuffix;
}

// These words are what the pending line stores; ModeOf maps them back. The final "" is reached
// only for a value outside the three modes.
const char* ModeName(TPracticePending::TMode mode) {
    switch (mode) {
        case TPracticePending::TMode::Unchecked:
            return "unchecked";
        case TPracticePending::TMode::Rollback:
            return "rollback";
        case TPracticePending::TMode::ByHand:
            return "byhand";
    }
    return "";
}

// An unknown word gives nothing, and the reader then drops the whole pending line.
std::optional<TPracticePending::TMode> ModeOf(const std::string& name) {
    for (const auto mode : {TPracticePending::TMode::Unchecked, TPracticePending::TMode::Rollback,
                            TPracticePending::TMode::ByHand}) {
        if (name == ModeName(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

// Line("defer", {"7"}) gives "defer\t7\n", and Line("hold", {}) gives just "hold\n".
std::string Line(const std::string& key, const std::vector<std::string>& fields) {
    std::string line = key;
    for (const std::string& field : fields) {
        line += "\t" + StatusField(field);
    }
    return line + "\n";
}

// Writer and reader share this order: Date, Digest, Host, Time. ReleaseOf takes the four fields
// from at onward, so each caller checks the field count first.
std::vector<std::string> Fields(const TRecordedRelease& release) {
    return {release.Date, release.Digest, release.Host, release.Time};
}

TRecordedRelease ReleaseOf(const std::vector<std::string>& f, size_t at) {
    return {f[at], f[at + 1], f[at + 2], f[at + 3]};
}

}  // namespace

bool TPracticeRecord::IsTakenBack(const std::string& date) const {
    return std::any_of(TakenBack.begin(), TakenBack.end(),
                       [&date](const TPracticeBan& ban) { return ban.Date == date; });
}

bool IsPracticeType(const std::string& type) {
    const TUpdateType* known = FindUpdateType(type);
    // An unknown type gives false. Only a type archived in a configuration subfolder and installed
    // into that archive folder counts.
    return known != nullptr && known->Archive == TArchiveFolder::ConfigSubfolder &&
           known->Target == TTargetFolder::ArchiveFolder;
}

bool IsRecordableDate(const std::string& date) {
    // A date is recordable only when StatusField leaves it unchanged, so it reads back equal to
    // what was written and compares equal with the descriptor's date.
    return date.size() <= kMaxStatusField && !km::HasControlByte(date) && StatusField(date) == date;
}

std::string WritePracticeRecord(const TPracticeRecord& record) {
    std::string text = std::string(kMagic) + "\n" + Line("project", {record.Project}) +
                       Line("type", {record.Type});
    if (record.Release) {
        text += Line("release", Fields(*record.Release));
    }
    if (record.Kept) {
        text += Line("kept", Fields(*record.Kept));
    }
    if (const auto& pending = record.Pending) {
        // The mode, then the four fields of Before, then four more: nine fields, which with the
        // key make the ten that the reader demands.
        std::vector<std::string> fields{ModeName(pending->Mode)};
        for (const std::string& field : Fields(pending->Before)) {
            fields.push_back(field);
        }
        for (const std::string& field :
             {pending->After, pending->Incoming, pending->Host, pending->Time}) {
            fields.push_back(field);
        }
        text += Line("pending", fields);
    }
    // With 40 bans, first is 8, so entries 8 to 39 are written, the last 32.
    const size_t first =
        record.TakenBack.size() > kMaxBans ? record.TakenBack.size() - kMaxBans : 0;
    for (size_t i = first; i < record.TakenBack.size(); ++i) {
        const TPracticeBan& ban = record.TakenBack[i];
        text += Line("takenback", {ban.Date, ban.Host, ban.Time});
    }
    if (record.Controls.Held) {
        text += Line("hold", {});
    }
    // Controls left at their defaults write no line, and a missing line reads back as the same
    // default.
    if (record.Controls.DeferDays > 0) {
        text += Line("defer", {std::to_string(record.Controls.DeferDays)});
    }
    if (!record.Controls.Channel.empty()) {
        text += Line("channel", {record.Controls.Channel});
    }
    if (!record.SeenDate.empty()) {
        text += Line("seen", {record.SeenDate, record.SeenTime});
    }
    return text;
}

std::optional<TPracticeRecord> ReadPracticeRecord(const std::string& text,
                                                  const std::string& project,
                                                  const std::string& type) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) {
        return std::nullopt;
    }
    TPracticeRecord record;
    while (std::getline(in, line)) {
        // Read as written: a field that is not what the writer makes (too
        // long, unprintable) is taken as the text it is, which then matches
        // nothing recorded elsewhere.
        const std::vector<std::string> f = km::SplitText(line, '\t');
        // A later line with the same key replaces the value an earlier one set. Only takenback
        // lines add up.
        const std::string& key = f[0];
        if (key == "project" && f.size() == 2) {
            record.Project = f[1];
        } else if (key == "type" && f.size() == 2) {
            record.Type = f[1];
        } else if (key == "release" && f.size() == 5) {
            record.Release = ReleaseOf(f, 1);
        } else if (key == "kept" && f.size() == 5) {
            record.Kept = ReleaseOf(f, 1);
        } else if (key == "pending" && f.size() == 10) {
            if (const auto mode = ModeOf(f[1])) {
                // The fields go in this order: mode f[1], Before f[2] to f[5], After f[6],
                // Incoming f[7], Host f[8], Time f[9].
                record.Pending = TPracticePending{*mode, ReleaseOf(f, 2), f[6], f[7], f[8], f[9]};
            }
        } else if (key == "takenback" && f.size() == 4 && record.TakenBack.size() < kMaxBans) {
            record.TakenBack.push_back({f[1], f[2], f[3]});
        } else if (key == "hold" && f.size() == 1) {
            record.Controls.Held = true;
        } else if (key == "defer" && f.size() == 2) {
            // Only a whole number from 0 to 365 is taken. A value of 400, or "x", leaves DeferDays
            // at 0.
            if (const std::optional<int> days = km::ParseNumber<int>(f[1]);
                days && *days >= 0 && *days <= 365) {
                record.Controls.DeferDays = *days;
            }
        } else if (key == "channel" && f.size() == 2) {
            record.Controls.Channel = f[1];
        } else if (key == "seen" && f.size() == 3) {
            record.SeenDate = f[1];
            record.SeenTime = f[2];
        }
    }
    // The check runs after every line is read, so a record copied under another type's file name
    // is refused.
    if (record.Project != project || record.Type != type) {
        return std::nullopt;
    }
    return record;
}

std::optional<TPracticeRecord> LoadPracticeRecord(const km::TDir& config,
                                                  const std::string& project,
                                                  const std::string& type, bool* unreadable) {
    // The flag is cleared first, so it reads false on every path that does not set it.
    if (unreadable != nullptr) {
        *unreadable = false;
    }
    if (!config.Valid()) {
        return std::nullopt;
    }
    const TSharedFolder found = LookAtSharedFolder(config, kPracticeStatusFolder);
    if (!found.Held.Valid()) {
        // A missing status folder or file means no record, and unreadable stays false.
        return std::nullopt;
    }
    const std::string name = FileName(project, type);
    const std::optional<std::string> text = km::ReadFileBeneath(found.Held, name, kMaxFileBytes);
    if (!text) {
        struct stat st {};
        // The read failed while stat still finds the name, so a record stands but cannot be used.
        // A caller then must not write a new one over it.
        if (found.Held.StatAt(name, st) == 0 && unreadable != nullptr) {
            km::DebugWarning("the practice's record cannot be read: " + found.Held.PathOf(name),
                             "PracticeRecord");
            *unreadable = true;
        }
        return std::nullopt;
    }
    std::optional<TPracticeRecord> record = ReadPracticeRecord(*text, project, type);
    // A text that is no record of this project and type is logged, but unreadable is not set, so
    // PracticeRecordOf gives a new record that may replace it.
    if (!record) {
        km::DebugWarning("not a record of the practice: " + found.Held.PathOf(name),
                         "PracticeRecord");
    }
    return record;
}

bool SavePracticeRecord(const km::TDir& config, const TPracticeRecord& record) {
    if (!config.Valid()) {
        return false;
    }
    // The true lets the status folder be made when it is missing.
    const km::TDir folder = OpenSharedFolder(config, kPracticeStatusFolder, true);
    if (!folder.Valid()) {
        km::DebugWarning("the practice's record not written: " + km::SysErrorMessage(errno) + ": " +
                             config.PathOf(kPracticeStatusFolder),
                         "PracticeRecord");
        return false;
    }
    km::FitFolderMode(folder.Fd(), config.Fd());
    const std::string name = FileName(record.Project, record.Type);
    // Here the last argument is true, where the id's one-time write passes false and has to handle
    // EEXIST.
    if (const int err = WriteStatusFolderFile(folder, name, WritePracticeRecord(record), true);
        err != 0) {
        km::DebugWarning("the practice's record not written: " + km::SysErrorMessage(err) + ": " +
                             folder.PathOf(name),
                         "PracticeRecord");
        return false;
    }
    return true;
}

TProblem PracticeRecordUnreadable(const std::string& type) {
    return {TProblemId::Message, {"the practice's record of " + type + " cannot be read"}};
}

TPracticeRecord PracticeRecordOf(const km::TDir& config, const std::string& project,
                                 const std::string& type, bool* unreadable) {
    if (std::optional<TPracticeRecord> record =
            LoadPracticeRecord(config, project, type, unreadable)) {
        return std::move(*record);
    }
    // The new record carries project and type, so that once saved, ReadPracticeRecord accepts it
    // for the same pair.
    TPracticeRecord record;
    record.Project = project;
    record.Type = type;
    return record;
}

}  // namespace qb
