#pragma once

// Helper threads for work that the calling thread shares out (unpacking an
// archive, copying a tree). Each helper runs with the calling thread's file
// system (Fs()) installed, so that whatever the caller's seam sees or fails
// covers the helpers' calls too.

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace km {

// How many threads a task that keeps every core busy may use: the machine's
// cores, at most max, at least 1.
unsigned WorkerCount(unsigned max);

class TWorkerThreads {
  public:
    // Starts count threads that each run work once. A thread that cannot be
    // started is left out: the caller's own share of the work must not
    // depend on any helper.
    TWorkerThreads(unsigned count, const std::function<void()>& work);
    // Waits for the threads; what they threw is dropped (call Join first).
    ~TWorkerThreads();
    TWorkerThreads(const TWorkerThreads&) = delete;
    TWorkerThreads& operator=(const TWorkerThreads&) = delete;

    // Waits for every thread, then rethrows the first exception one of them
    // threw. Once only.
    void Join();

    unsigned Started() const { return static_cast<unsigned>(fThreads.size()); }

  private:
    void Wait();

    std::vector<std::thread> fThreads;
    std::mutex fMutex;
    std::exception_ptr fError;
};

}  // namespace km
