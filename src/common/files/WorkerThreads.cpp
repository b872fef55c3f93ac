#include "common/files/WorkerThreads.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/files/FileSystem.h"

namespace km {

unsigned WorkerCount(unsigned max) {
    return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(max, 1u));
}

TWorkerThreads::TWorkerThreads(unsigned count, const std::function<void()>& work) {
    IFileSystem& fileSystem = Fs();
    fThreads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        try {
            fThreads.emplace_back([this, &fileSystem, work] {
                const TFileSystemScope scope(fileSystem);
                try {
                    work();
                } catch (...) {
                    const std::lock_guard lock(fMutex);
                    if (!fError) {
                        fError = std::current_exception();
                    }
                }
            });
        } catch (const std::system_error&) {
            break;  // no more threads: the caller does the rest
        }
    }
}

TWorkerThreads::~TWorkerThreads() {
    Wait();
}

void TWorkerThreads::Wait() {
    for (std::thread& thread : fThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void TWorkerThreads::Join() {
    Wait();
    if (fError) {
        std::rethrow_exception(std::exchange(fError, nullptr));
    }
}

}  // namespace km
