/*
 * Turns run reports into the names that scripts read, and into the single result code and text the
 * window shows. CombinedResultCode and ResultProblem both walk the per-type entries in order, so
 * the order of report.Types decides the result.
 */
#include "quorbel/UpdateReport.h"

#include "quorbel/InstallPaths.h"

namespace qb {

const char* OutcomeName(TOutcome outcome) {
    switch (outcome) {
        case TOutcome::Installed:
            return "installed";
        case TOutcome::Current:
            return "current";
        case TOutcome::Failed:
            return "failed";
        case TOutcome::Stopped:
            return "stopped";
        case TOutcome::NoDescriptor:
            return "no-descriptor";
        case TOutcome::Refused:
            return "refused";
        case TOutcome::Deferred:
            return "deferred";
    }
    // Reached only for a value outside the enum's listed cases.
    return "";
}

const char* PackageSourceName(TPackageSource source) {
    switch (source) {
        case TPackageSource::None:
            return "";
        case TPackageSource::Local:
            return "local";
        case TPackageSource::Server:
            return "server";
        case TPackageSource::Mirror:
            return "mirror";
        case TPackageSource::Cache:
            return "cache";
        case TPackageSource::Media:
            return "media";
    }
    return "";
}

int32_t CombinedResultCode(const TRunReport& report) {
    if (report.RunCode != 0) {
        return report.RunCode;
    }
    int32_t bits = 0;
    int32_t earlier = 0;
    int32_t later = 0;
    for (const TTypeReport& type : report.Types) {
        if (type.Installed) {
            if (const TUpdateType* known = FindUpdateType(type.Type)) {
                bits |= known->InstalledBit;
            }
        }
        // earlier and later slide along the types, so after the loop they hold the codes of the
        // last two; with a single type, earlier stays 0.
        earlier = later;
        later = type.Code;
    }
    // Installed bits win over any codes. With nothing installed and types ending -1001 then -4,
    // the result is -4 * 100 + -1001 = -1401.
    return bits != 0 ? bits : later * 100 + earlier;
}

TProblem ResultProblem(const std::vector<TTypeReport>& types) {
    TProblem message;
    TProblem other;
    for (const TTypeReport& type : types) {
        if (!type.Message.Empty()) {
            message = type.Message;
        }
        if (!type.Problem.Empty() && type.Code != -4) {
            other = type.Problem;
        }
    }
    // A Message wins over any other problem, whichever type it came from; of each kind, the last
    // one seen is kept.
    return message.Empty() ? other : message;
}

bool HasFollowUp(const TRunReport& report) {
    const int32_t code = CombinedResultCode(report);
    // code > 0 rules out the run's own code and the per-type fallback, so only installed bits are
    // tested here.
    return code > 0 && (code & kFollowUpBit) != 0 && !report.FollowUp.ToRun.empty();
}

}  // namespace qb
