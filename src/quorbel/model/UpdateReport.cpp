/*
 * Maps each type's TTypeResult to its legacy numeric code, its record name and its TOutcome, and
 * parses both kinds of name back. It also folds a run's per-type reports into the combined code,
 * the combined problem text and the success and follow-up verdicts. OutcomeOf feeds TypeFailed,
 * which RunSucceeded applies to every type, and CombinedResultCode feeds HasFollowUp through
 * ResultInstalledFollowUpPackage. The parsers find a value by comparing against the names the
 * forward functions return, so the two stay in step by construction.
 */
#include "quorbel/model/UpdateReport.h"

#include <algorithm>

#include "quorbel/model/UpdateTypes.h"

namespace qb {

// Several results share one code, so a code cannot be mapped back to a single result; the seven
// waiting or no-op results all give -1001.
int32_t CodeOf(TTypeResult result) {
    switch (result) {
        case TTypeResult::Installed:
            return 0;
        case TTypeResult::NothingNew:
        case TTypeResult::LeftForWindow:
        case TTypeResult::Held:
        case TTypeResult::NotYet:
        case TTypeResult::Deferred:
        case TTypeResult::TakenBack:
        case TTypeResult::CheckedOnly:
            return -1001;
        case TTypeResult::Damaged:
            return -2;
        case TTypeResult::DownloadFailed:
        case TTypeResult::Stopped:
            return -3;
        case TTypeResult::NoDescriptor:
        case TTypeResult::DescriptorStopped:
            return -4;
        case TTypeResult::Refused:
            return -5;
        case TTypeResult::ArchiveMissing:
            return -6;
        case TTypeResult::FolderMissing:
            return -7;
        case TTypeResult::PlaceFailed:
            return -8;
        case TTypeResult::FollowUpOutside:
            return -9;
        case TTypeResult::RolledBack:
            return -11;
        case TTypeResult::StoppedAfterDownload:
            return -1002;
    }
    // Reached only for a value outside the enum.
    return -1;
}

const char* TypeResultName(TTypeResult result) {
    switch (result) {
        case TTypeResult::Installed:
            return "installed";
        case TTypeResult::NothingNew:
            return "nothing-new";
        case TTypeResult::LeftForWindow:
            return "left-for-window";
        case TTypeResult::Damaged:
            return "damaged";
        case TTypeResult::DownloadFailed:
            return "download-failed";
        case TTypeResult::Stopped:
            return "stopped";
        case TTypeResult::NoDescriptor:
            return "no-descriptor";
        case TTypeResult::DescriptorStopped:
            return "descriptor-stopped";
        case TTypeResult::Refused:
            return "refused";
        case TTypeResult::ArchiveMissing:
            return "archive-missing";
        case TTypeResult::FolderMissing:
            return "folder-missing";
        case TTypeResult::PlaceFailed:
            return "place-failed";
        case TTypeResult::FollowUpOutside:
            return "follow-up-outside";
        case TTypeResult::RolledBack:
            return "rolled-back";
        case TTypeResult::Held:
            return "held";
        case TTypeResult::NotYet:
            return "not-yet";
        case TTypeResult::Deferred:
            return "deferred";
        case TTypeResult::TakenBack:
            return "taken-back";
        case TTypeResult::CheckedOnly:
            return "checked-only";
        case TTypeResult::StoppedAfterDownload:
            return "stopped-after-download";
    }
    return "";
}

std::optional<TTypeResult> TypeResultNamed(std::string_view name) {
    // Walks the enum's underlying values from Installed up to StoppedAfterDownload, the last
    // enumerator, so a result declared after it would not be found by name.
    for (int i = 0; i <= static_cast<int>(TTypeResult::StoppedAfterDownload); ++i) {
        const auto result = static_cast<TTypeResult>(i);
        if (name == TypeResultName(result)) {
            return result;
        }
    }
    return std::nullopt;
}

// Waiting and no-descriptor results turn into Installed when a package of the type was installed
// earlier in the run. For example, a waiting archive installed and then NoDescriptor gives
// Installed. Failures, refusals, stops, rollbacks, holds and check-only results keep their own
// outcome whatever installed says.
TOutcome OutcomeOf(TTypeResult result, bool installed) {
    switch (result) {
        case TTypeResult::Installed:
            return TOutcome::Installed;
        case TTypeResult::NothingNew:
            return installed ? TOutcome::Installed : TOutcome::Current;
        case TTypeResult::LeftForWindow:
            return installed ? TOutcome::Installed : TOutcome::LeftForWindow;
        case TTypeResult::NoDescriptor:
            return installed ? TOutcome::Installed : TOutcome::NoDescriptor;
        case TTypeResult::DescriptorStopped:
            return installed ? TOutcome::Installed : TOutcome::Stopped;
        case TTypeResult::Refused:
            return TOutcome::Refused;
        case TTypeResult::Stopped:
        case TTypeResult::StoppedAfterDownload:
            return TOutcome::Stopped;
        case TTypeResult::Damaged:
        case TTypeResult::DownloadFailed:
        case TTypeResult::ArchiveMissing:
        case TTypeResult::FolderMissing:
        case TTypeResult::PlaceFailed:
        case TTypeResult::FollowUpOutside:
            return TOutcome::Failed;
        case TTypeResult::RolledBack:
            return TOutcome::RolledBack;
        case TTypeResult::Held:
            return TOutcome::Held;
        case TTypeResult::NotYet:
            return installed ? TOutcome::Installed : TOutcome::NotYet;
        case TTypeResult::Deferred:
            return installed ? TOutcome::Installed : TOutcome::Deferred;
        case TTypeResult::TakenBack:
            return installed ? TOutcome::Installed : TOutcome::TakenBack;
        case TTypeResult::CheckedOnly:
            return TOutcome::CheckedOnly;
    }
    return TOutcome::Failed;
}

const char* OutcomeName(TOutcome outcome) {
    switch (outcome) {
        case TOutcome::Installed:
            return "installed";
        case TOutcome::Current:
            return "current";
        case TOutcome::NotYet:
            return "not-yet";
        case TOutcome::Deferred:
            return "deferred";
        case TOutcome::Held:
            return "held";
        case TOutcome::CheckedOnly:
            return "checked-only";
        case TOutcome::TakenBack:
            return "taken-back";
        case TOutcome::RolledBack:
            return "rolled-back";
        case TOutcome::Refused:
            return "refused";
        case TOutcome::Failed:
            return "failed";
        case TOutcome::Stopped:
            return "stopped";
        case TOutcome::NoDescriptor:
            return "no-descriptor";
        case TOutcome::LeftForWindow:
            return "left-for-window";
    }
    return "";
}

std::optional<TOutcome> OutcomeNamed(std::string_view name) {
    // Scans kOutcomes in order; all thirteen names differ, so at most one outcome matches.
    for (const TOutcome outcome : kOutcomes) {
        if (name == OutcomeName(outcome)) {
            return outcome;
        }
    }
    return std::nullopt;
}

const char* PackageKindName(const TTypeReport& report) {
    // InPlace is tested first, so a delta manifest that found the release already in place reports
    // in-place rather than delta. Only when neither flag is set does Source decide between none
    // and full.
    if (report.InPlace) {
        return "in-place";
    }
    if (report.Delta) {
        return "delta";
    }
    return report.Source == TPackageSource::None ? "none" : "full";
}

// Installed, Current, NotYet, Deferred, Held, CheckedOnly, Stopped and LeftForWindow are never
// failures, and neither is TakenBack while a date is recorded.
bool TypeFailed(const TTypeReport& report) {
    const TOutcome outcome = report.Outcome();
    // A type that has nothing installed and whose only release was taken
    // back is no product at all: a failure, however quiet its code.
    return outcome == TOutcome::Failed || outcome == TOutcome::NoDescriptor ||
           outcome == TOutcome::Refused || outcome == TOutcome::RolledBack ||
           (outcome == TOutcome::TakenBack && report.Date.empty());
}

// Example: installing dev and install gives 1 | 4 = 5. Dev and partner both give bit 1, so the
// number alone cannot tell them apart. An empty type list with RunCode 0 yields 0.
int32_t CombinedResultCode(const TRunReport& report) {
    if (report.RunCode != 0) {
        return report.RunCode;
    }
    int32_t bits = 0;
    int32_t earlier = 0;
    int32_t later = 0;
    for (const TTypeReport& type : report.Types) {
        if (type.Installed) {
            // Types absent from kUpdateTypes add no bit.
            if (const TUpdateType* known = FindUpdateType(type.Type)) {
                bits |= known->InstalledBit;
            }
        }
        // After the loop, later holds the last type's code and earlier the code before it, or 0
        // when only one type ran. Example: codes -1001 then -4 give -4 × 100 + -1001 = -1401, and
        // two -4 codes give -404, kNoDescriptorResult.
        earlier = later;
        later = type.Code();
    }
    return bits != 0 ? bits : later * 100 + earlier;
}

TProblem ResultProblem(const std::vector<TTypeReport>& types) {
    TProblem message;
    TProblem other;
    for (const TTypeReport& type : types) {
        // Each later type overwrites an earlier one, so the last text wins. Any Message outranks
        // every Problem, and Problems of code -4 (NoDescriptor, DescriptorStopped) are never
        // taken.
        if (!type.Message.Empty()) {
            message = type.Message;
        }
        if (!type.Problem.Empty() && type.Code() != -4) {
            other = type.Problem;
        }
    }
    return message.Empty() ? other : message;
}

// True only when the combined code is positive with the install bit set, which requires RunCode 0
// and an install package installed, and FollowUp.ToRun is not empty.
bool HasFollowUp(const TRunReport& report) {
    return ResultInstalledFollowUpPackage(CombinedResultCode(report)) &&
           !report.FollowUp.ToRun.empty();
}

// A run that handled no types is not counted as a success, even though nothing failed.
bool RunSucceeded(const TRunReport& report) {
    return !report.Stopped && !report.TimeLimitReached && report.RunCode == 0 &&
           !report.Types.empty() &&
           std::none_of(report.Types.begin(), report.Types.end(), TypeFailed);
}

}  // namespace qb
