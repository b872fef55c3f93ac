#pragma once

// What an update run is asked to do (TRunRequest), how it tells its progress
// (TRunObserver), and the names a request gives on the server and in the
// settings store.

#include <cstdint>
#include <string>

#include "quorbel/model/Product.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateReport.h"
#include "quorbel/model/UpdaterSettings.h"

namespace qb {

struct TRunRequest {
    // Fetch the descriptor (false: only install archives already waiting).
    bool OnlineUpdate = true;
    // Installer mode: dev, partner, patch and install of Project. Otherwise
    // dev and partner of the default project (Project is then ignored).
    bool InstallerMode = true;
    std::string Project = kInstallerProject;
    TUpdaterSettings Settings;
    // Leave the install package to the window, where a person starts its
    // program: the type is neither downloaded nor installed, its date not
    // recorded (outcome Deferred).
    bool DeferInstall = false;
    // Offline media (a folder qbupdate --export wrote): every package and the
    // descriptor come from there instead of the server, with the same checks.
    std::string MediaDir;
    // Offline media are taken in a build without keys too: the administrator
    // said so, knowing that nothing checks what they hold.
    bool AllowUnsignedMedia = false;
    // A folder that outlives the run (the service's cache folder, which
    // systemd keeps while it discards the service's temporary folder) for
    // the downloads a stop or a broken line ended, so that the next run
    // continues them. Used only where no other account could change it;
    // "" or refused: the private temporary folder keeps them.
    std::string KeptDownloadsDir;
};

// Told how the run goes, on the thread that runs it.
class TRunObserver {
  public:
    virtual ~TRunObserver() = default;
    // A type's handling begins.
    virtual void TypeStarted(const std::string& /*type*/) {}
    // A download begins whose whole size is expected to be total bytes (the
    // descriptor's size of the package; 0 when it is not known).
    virtual void Expecting(int64_t /*total*/) {}
    // Bytes of the current download so far.
    virtual void Received(int64_t /*bytes*/) {}
    // The run waits for the product's lock; holder names the process that
    // holds it when known.
    virtual void WaitingForLock(const std::string& /*holder*/) {}
    // After the whole wait, the run ends the holder of the lock, a process
    // of another account.
    virtual void EndingLockHolder(const std::string& /*holder*/) {}
    // A type's package (or its delta) is fetched from this kind of source.
    virtual void FetchingFrom(const std::string& /*type*/, TPackageSource /*source*/,
                              bool /*delta*/) {}
    // A type's handling ended (again, when the product's check took its
    // release back: then with the outcome RolledBack).
    virtual void TypeEnded(const TTypeReport& /*report*/) {}
    // The product's check ran after the run installed something, or, after
    // a rollback, on the version put back.
    virtual void Checked(const TSelfCheck& /*check*/, bool /*afterRollback*/) {}
    // Offline media whose signed descriptor expired at expires are used, as
    // the administrator's allowance (MediaMaxAge) lets them.
    virtual void ExpiredMediaUsed(const std::string& /*expires*/) {}
    // A build with root keys refused a step of the vendor's key list (or
    // stopped walking it): the run goes on with the newest list it trusts.
    virtual void KeyListRefused(const TProblem& /*problem*/) {}
};

// The project of a request: Project in installer mode, else the default
// project ("tolvanconfig"; an empty Project counts as that too).
std::string ProjectOf(const TRunRequest& request);

// The folder of a project on the configuration server:
// root + "/qbdata/" + projectName + "/".
std::string ConfigServerPath(const std::string& root, const std::string& projectName);

}  // namespace qb
