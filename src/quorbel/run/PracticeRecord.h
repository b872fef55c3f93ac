#pragma once

// The practice's record of a type that lives in its shared data folder (dev,
// partner): every workstation installs into the one folder, so the practice
// decides, keeps, checks and takes back these types once, and every
// workstation's run reads what stands in the folder from this record, not
// from its own settings alone.
//
// One file per type in the practice's status folder beside the machines'
// status files ("~qbstatus/<project>.<type>.practice"), written as they are:
// staged, never through a link, every field escaped and bounded, and
// trusted by the rule that decides who may write the shared folder (the
// product's users may; what they change there is the product's data, and a
// folder that no longer matches its record is reported and installed
// afresh, never counted current).

#include <optional>
#include <string>
#include <vector>

#include "common/files/Dir.h"
#include "quorbel/model/Problem.h"

namespace qb {

// A release as it stands in the shared folder (or kept beside it): its date
// ("" where there was none), the digest of what stands there
// (EntryDigest), and which workstation put it there and when.
struct TRecordedRelease {
    std::string Date;
    std::string Digest;
    std::string Host;
    std::string Time;

    bool operator==(const TRecordedRelease&) const = default;
};

// A release the practice took back: never installed again until allowed.
struct TPracticeBan {
    std::string Date;
    std::string Host;
    std::string Time;

    bool operator==(const TPracticeBan&) const = default;
};

// What a run is doing to the type while its check has not concluded, or
// what a rollback began: the release before it (kept as the pending version,
// or the kept one put back by hand), the release installed, the digest of
// the folder swapped in (so that a run killed between the swap and the
// keeping of the old folder is told apart from one killed before the swap).
struct TPracticePending {
    enum class TMode { Unchecked, Rollback, ByHand };
    TMode Mode = TMode::Unchecked;
    TRecordedRelease Before;
    std::string After;
    std::string Incoming;
    std::string Host;
    std::string Time;

    bool operator==(const TPracticePending&) const = default;
};

// What the practice's administrator decides for the type (qbupdate
// --practice): held at its release, deferred, or on a channel.
struct TPracticeControls {
    bool Held = false;
    int DeferDays = 0;
    std::string Channel;

    bool operator==(const TPracticeControls&) const = default;
};

struct TPracticeRecord {
    std::string Project;
    std::string Type;
    std::optional<TRecordedRelease> Release;
    std::optional<TRecordedRelease> Kept;
    std::optional<TPracticePending> Pending;
    std::vector<TPracticeBan> TakenBack;
    TPracticeControls Controls;
    // The release the practice first saw offered and when (a deferral
    // without waves counts from then, on every workstation alike).
    std::string SeenDate;
    std::string SeenTime;

    bool IsTakenBack(const std::string& date) const;
    bool operator==(const TPracticeRecord&) const = default;
};

// Whether a type lives in the practice's shared folder (dev, partner), so
// that the practice's record decides it.
bool IsPracticeType(const std::string& type);

// Whether a date can be recorded as it is (no control byte, no tab).
bool IsRecordableDate(const std::string& date);

// The record's text, and the record of a text (nothing for one that is not
// a record of project and type).
std::string WritePracticeRecord(const TPracticeRecord& record);
std::optional<TPracticeRecord> ReadPracticeRecord(const std::string& text,
                                                  const std::string& project,
                                                  const std::string& type);

// The record of type in the held configuration folder config; nothing where
// none is kept, or where one is there but cannot be read (then unreadable,
// when given, is set, and a debug log entry says so).
std::optional<TPracticeRecord> LoadPracticeRecord(const km::TDir& config,
                                                  const std::string& project,
                                                  const std::string& type,
                                                  bool* unreadable = nullptr);

// Writes the record into the held configuration folder (the status folder
// made when missing). False when it could not be written (the debug log
// says why).
bool SavePracticeRecord(const km::TDir& config, const TPracticeRecord& record);

// Why a change by hand of type is refused where its record is there but
// cannot be read.
TProblem PracticeRecordUnreadable(const std::string& type);

// The record as it is, or a new one of project and type (unreadable as
// LoadPracticeRecord sets it: then a new one must not replace it).
TPracticeRecord PracticeRecordOf(const km::TDir& config, const std::string& project,
                                 const std::string& type, bool* unreadable = nullptr);

}  // namespace qb
