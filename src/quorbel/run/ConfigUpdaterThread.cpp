/*
 * Runs one update on a managed background thread. Execute builds a TRunRequest from the
 * constructor's arguments, calls RunUpdate with the real world and a stop check tied to
 * Terminated, then stores the report and the return values. A nested observer writes the current
 * type, its received bytes and each finished type's report into members guarded by fProgressMutex,
 * so Outcomes and Progress can be read during the run. The Get helpers derive names and paths from
 * the same request the run uses.
 */
#include "quorbel/run/ConfigUpdaterThread.h"

#include "common/base/KmException.h"

namespace qb {

// Keeps what a progress display asks for while the run goes on.
class TConfigUpdaterThread::TProgressObserver : public TRunObserver {
  public:
    explicit TProgressObserver(TConfigUpdaterThread& worker) : fWorker(worker) {}

    void TypeStarted(const std::string& type) override {
        const std::lock_guard lock(fWorker.fProgressMutex);
        // A new type restarts the byte count at 0.
        fWorker.fProgress = {type, 0};
    }
    void Received(int64_t bytes) override {
        const std::lock_guard lock(fWorker.fProgressMutex);
        fWorker.fProgress.Received = bytes;
    }
    void TypeEnded(const TTypeReport& report) override {
        const std::lock_guard lock(fWorker.fProgressMutex);
        fWorker.fOutcomes.push_back(report);
    }

  private:
    TConfigUpdaterThread& fWorker;
};

TConfigUpdaterThread::TConfigUpdaterThread(const std::string& threadId,
                                           km::TThreadManager* threadManager, bool BOnlineUpdate,
                                           bool AIsOnlineInstallerMode,
                                           const std::string& AProjectName,
                                           TUpdaterSettings settings)
    : km::TManagedThread(threadId, threadManager),
      FBOnlineUpdate(BOnlineUpdate),
      FIsOnlineInstallerMode(AIsOnlineInstallerMode),
      FProjectName(AProjectName),
      fSettings(std::move(settings)) {
    // Together these two checks mean a project name is given exactly when installer mode is on.
    if (FIsOnlineInstallerMode && FProjectName.empty()) {
        throw km::EInternalError("Project name must be specified for OnlineUpdater");
    }
    if (!FIsOnlineInstallerMode && !FProjectName.empty()) {
        throw km::EInternalError("For Quorbel the project name must always be empty");
    }
}

TConfigUpdaterThread::~TConfigUpdaterThread() {
    // Execute uses this object's members: it must have ended before they go.
    if (!Finished()) {
        // Terminate makes the run's stop check (Terminated) return true, and WaitFor blocks until
        // Execute has returned.
        Terminate();
        WaitFor();
    }
}

TRunRequest TConfigUpdaterThread::Request() const {
    TRunRequest request;
    request.OnlineUpdate = FBOnlineUpdate;
    request.InstallerMode = FIsOnlineInstallerMode;
    request.Project = FProjectName;
    request.Settings = fSettings;
    return request;
}

void TConfigUpdaterThread::Execute() {
    // The observer lives on Execute's stack, so it is only called while RunUpdate runs.
    TProgressObserver observer(*this);
    {
        // The trash scope spans RunUpdate alone, so what the run replaces is gathered in fTrash
        // before the emptying below begins.
        const km::TTrashScope trash(fTrash);
        fReport = RunUpdate(
            Request(), RealWorld(), [this] { return Terminated(); }, &observer);
    }
    // The custom return value is set only when the run reported a problem.
    SetReturnValue(CombinedResultCode(fReport));
    if (!fReport.Problem.Empty()) {
        SetCustomReturnValue(ProblemTextGerman(fReport.Problem));
    }
    // The window shows the report as this thread ends; what the run replaced
    // goes meanwhile, yielding to everything else.
    fTrash.EmptyInBackground();
}

std::string TConfigUpdaterThread::GetToRun() const {
    // Reads fReport without the lock, so it is meaningful only after the thread has ended.
    return fReport.FollowUp.Path();
}

std::vector<TTypeReport> TConfigUpdaterThread::Outcomes() const {
    const std::lock_guard lock(fProgressMutex);
    return fOutcomes;
}

TRunProgress TConfigUpdaterThread::Progress() const {
    const std::lock_guard lock(fProgressMutex);
    return fProgress;
}

std::string TConfigUpdaterThread::GetProjectName() const {
    // Goes through Request(), so the name matches the one the run itself used.
    return ProjectOf(Request());
}

std::string TConfigUpdaterThread::GetConfigServerPath() const {
    return ConfigServerPath(fSettings.ConfigServerRoot, GetProjectName());
}

std::string TConfigUpdaterThread::GetConfigInfoFileName() const {
    // The descriptor's file name is appended directly to the server path.
    return GetConfigServerPath() + "configinfo.xml";
}

std::string TConfigUpdaterThread::GetLastConfigUpdateRegKey(const std::string& AConfigType) const {
    return LastConfigUpdateRegKey(GetProjectName(), AConfigType);
}

}  // namespace qb
