#include "UpdaterFollowUp.h"

#include <algorithm>

#include "common/base/KmException.h"
#include "common/base/Translate.h"
#include "quorbel/model/Problem.h"
#include "quorbel/run/ConfigUpdaterThread.h"

namespace {

qb::TConfigUpdaterThread& Updater(km::TManagedThread& worker) {
    auto* updater = dynamic_cast<qb::TConfigUpdaterThread*>(&worker);
    if (updater == nullptr) {
        throw km::EInternalError("Thread is not a TConfigUpdaterThread: " + worker.ThreadId());
    }
    return *updater;
}

}  // namespace

std::string ReadUpdaterResultText(km::TManagedThread& worker) {
    const qb::TRunReport& report = Updater(worker).Report();
    const std::string text = qb::ProblemText(report.Problem);
    const bool takenBack = std::any_of(
        report.Types.begin(), report.Types.end(),
        [](const qb::TTypeReport& type) { return type.Outcome() == qb::TOutcome::RolledBack; });
    if (!takenBack) {
        return text;
    }
    // The person at the desk learns whether to go on working: the version
    // put back passed its own check, or it did not either.
    return text + "\r\n\r\n" +
           (report.Recheck.Passed
                ? km::Tr("Die vorherige Version ist wiederhergestellt und kann verwendet werden.")
                : km::Tr("Die vorherige Version ist wiederhergestellt, hat ihre Selbstprüfung "
                         "aber ebenfalls nicht bestanden."));
}

TFollowUpProgram ReadUpdaterFollowUp(km::TManagedThread& worker) {
    qb::TConfigUpdaterThread* updater = &Updater(worker);
    // An install package that names no program has nothing to start: its
    // path would be the bare target folder, which no launcher opens.
    if (updater->ToRun().empty()) {
        return {};
    }
    const qb::TFollowUp& followUp = updater->Report().FollowUp;
    return {updater->GetToRun(), updater->RunParams(), followUp.Held, followUp.ToRun};
}
