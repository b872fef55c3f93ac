#pragma once

// The outside world of an update run, as a few narrow interfaces: fetching
// from the configuration server, the settings store and the clock. The real
// ones are the program's own code (RealWorld()); tests pass in fakes that
// record, or fail on purpose. The file system is not among them: the engine
// reaches it through the one seam of the library (km::Fs(), the calling
// thread's), which a caller replaces with a km::TFileSystemScope.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/files/FileSystem.h"
#include "common/web/HttpClient.h"
#include "common/web/KmWeb.h"

namespace km {
class TDir;
}

namespace qb {

// How one fetch may go.
struct TFetchOptions {
    // A body larger than this fails the fetch (0: no limit).
    int64_t MaxBytes = 0;
    std::chrono::seconds StallTimeout{60};
    // The whole fetch, all its tries together, ends within this long (0: no
    // limit); see km::THttpConfig::TimeLimit.
    std::chrono::seconds TimeLimit{0};
    std::chrono::milliseconds FirstRetryWait{1000};
    std::string UserAgent;
    // The proxy every request goes through ("" direct), its credentials
    // ("user:password", "" none), and the most bytes a second a download
    // may take (0 no cap).
    std::string Proxy;
    std::string ProxyCredentials;
    int64_t MaxBytesPerSecond = 0;
    // How the server's TLS certificate is judged (the build's choice).
    km::TTlsTrust TlsTrust = km::TTlsTrust::None;
    std::string PinnedPublicKey;
    // When given: a part file left by an earlier fetch of the same package
    // is continued (see km::DownloadFileAt), and after a fetch that did not
    // complete it says what the part file holds, which is then kept.
    km::TDownloadState* Resume = nullptr;
    // Sees every block as it is written (offset from the start of the body).
    km::TBodyObserver Observer;
};

struct TFetchResult {
    enum class TStatus { Done, Stopped, Failed };
    TStatus Status = TStatus::Failed;
    // The size of the body the file holds (Done).
    int64_t Size = 0;
    // Why it failed: the HTTP status (0 when the transfer failed before a
    // status was judged), one of the library's fixed texts ("" when the
    // text is not one) and the whole text.
    int HttpStatus = 0;
    std::string FixedText;
    std::string Text;
    // The body grew beyond options.MaxBytes.
    bool TooLarge = false;
};

class IFetcher {
  public:
    virtual ~IFetcher() = default;
    // Fetches url into the file name in the folder dir (through name +
    // ".part", renamed when complete; see km::DownloadFileAt). onProgress
    // (may be empty) gets the bytes received so far, at least every 250 ms;
    // shouldStop (may be empty) is asked as often and ends the fetch (Stopped).
    virtual TFetchResult Fetch(const std::string& url, const km::TDir& dir, const std::string& name,
                               const TFetchOptions& options,
                               const std::function<void(int64_t)>& onProgress,
                               const std::function<bool()>& shouldStop) = 0;
};

// Named values are read through ReadValue (SettingsNames.h), which calls
// the read their declared scope names.
class ISettingsStore {
  public:
    virtual ~ISettingsStore() = default;
    // A value below the settings root ("" names it), default when missing.
    virtual std::string Read(const std::string& name, const std::string& defaultValue) = 0;
    // False when it could not be written.
    virtual bool Write(const std::string& name, const std::string& value) = 0;
    // A value the product's installer left below the product's key
    // ("InstallDir", "DatabaseDir"), "" when missing.
    virtual std::string ReadProduct(const std::string& name) = 0;
    // A value below the product's key in the machine's settings alone: what
    // the administrator set for every account (a store without hives reads
    // it as ReadProduct does).
    virtual std::string ReadMachine(const std::string& name) { return ReadProduct(name); }
};

class IClock {
  public:
    virtual ~IClock() = default;
    virtual std::chrono::system_clock::time_point Now() = 0;
    virtual std::chrono::steady_clock::time_point Steady() = 0;
    virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

struct TWorld {
    IFetcher& Fetcher;
    ISettingsStore& Settings;
    IClock& Clock;
};

// The real world: HTTP through the download service, the registry store and
// the system clocks. Process-wide and stateless, so any thread may use it.
TWorld RealWorld();

}  // namespace qb
