#include "common/zip/ZipParallelExtraction.h"

#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files/WorkerThreads.h"
#include "common/zip/ZipError.h"

namespace km {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// A thread takes the files of one folder together, up to this many: two
// threads making files in one folder at once wait for each other on the
// folder's lock (and spin for it).
constexpr std::size_t kMaxShare = 64;

std::string_view FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view()
                                      : std::string_view(path).substr(0, slash);
}

class TParallelExtraction {
  public:
    TParallelExtraction(const TZipExtractionPlan& plan, const TDir& target,
                        std::size_t inflateLimit, const std::function<TZipPtr()>& openArchive)
        : fPlan(plan), fTarget(target), fInflateLimit(inflateLimit), fOpenArchive(openArchive) {}

    unsigned Run(TZipEntryWriter& writer, unsigned threads) {
        MakeFolders(writer);
        std::optional<TWorkerThreads> helpers;
        if (threads > 1 && fShares.size() > 1) {
            helpers.emplace(threads - 1, [this] { Help(); });
        }
        Work(writer);
        if (helpers) {
            helpers->Join();
        }
        if (fError) {
            Undo(writer);
            std::rethrow_exception(fError);
        }
        if (!fPlan.Refusal.empty()) {
            throw EZipError(fPlan.Refusal);
        }
        return 1 + fHelpers;
    }

  private:
    // Every folder the entries need, in order; the files to write are
    // those before the first entry whose folder cannot be made.
    void MakeFolders(TZipEntryWriter& writer) {
        for (std::size_t position = 0; position < fPlan.Entries.size(); ++position) {
            const TZipPlannedEntry& entry = fPlan.Entries[position];
            std::vector<std::string> made;
            try {
                if (entry.Folder) {
                    writer.Folder(entry.Path, &made);
                } else {
                    writer.FolderOf(entry.Path, &made);
                }
            } catch (...) {
                Failed(position, std::current_exception());
                return;
            }
            for (std::string& folder : made) {
                fMade.emplace_back(position, std::move(folder));
            }
            if (!entry.Folder) {
                const bool sameFolder =
                    !fFiles.empty() && fShares.back() + kMaxShare > fFiles.size() &&
                    FolderOf(fPlan.Entries[fFiles.back()].Path) == FolderOf(entry.Path);
                if (!sameFolder) {
                    fShares.push_back(fFiles.size());
                }
                fFiles.push_back(position);
            }
        }
    }

    void Work(TZipEntryWriter& writer) {
        for (;;) {
            const std::size_t share = fNext++;
            if (share >= fShares.size()) {
                return;
            }
            const std::size_t end = share + 1 < fShares.size() ? fShares[share + 1] : fFiles.size();
            for (std::size_t file = fShares[share]; file < end; ++file) {
                if (!Write(writer, fFiles[file])) {
                    return;  // and so is every one after it
                }
            }
        }
    }

    // Writes the file at position; false when the extraction has failed at
    // an earlier entry.
    bool Write(TZipEntryWriter& writer, std::size_t position) {
        if (position > fFailedAt) {
            return false;
        }
        const TZipPlannedEntry& entry = fPlan.Entries[position];
        try {
            if (writer.Write(entry.Index, entry.Encrypted, entry.Path,
                             [this, position] { return position > fFailedAt; })) {
                const std::lock_guard lock(fMutex);
                fWritten.push_back(position);
            }
        } catch (...) {
            Failed(position, std::current_exception());
        }
        return true;
    }

    // A helper thread: its own archive and writer. One that cannot be set
    // up leaves its share to the others, which the extraction never needs.
    void Help() {
        std::optional<TZipPtr> archive;
        std::optional<TZipEntryWriter> writer;
        try {
            archive.emplace(fOpenArchive());
            writer.emplace(archive->get(), fTarget.Fd(), fTarget.Path(), fInflateLimit);
        } catch (const EZipError&) {
            return;
        }
        ++fHelpers;
        Work(*writer);
    }

    // Keeps the failure of the earliest entry.
    void Failed(std::size_t position, std::exception_ptr error) {
        const std::lock_guard lock(fMutex);
        if (position < fFailedAt) {
            fFailedAt = position;
            fError = std::move(error);
        }
    }

    // Deletes what entries after the failed one wrote: the extraction in
    // order never got to them. The failure is what the caller hears of; a
    // file that cannot be deleted here goes with the target.
    void Undo(TZipEntryWriter& writer) {
        for (const std::size_t position : fWritten) {
            if (position > fFailedAt) {
                writer.Remove(fPlan.Entries[position].Path);
            }
        }
        for (auto made = fMade.rbegin(); made != fMade.rend(); ++made) {
            if (made->first > fFailedAt) {
                writer.RemoveFolder(made->second);
            }
        }
    }

    const TZipExtractionPlan& fPlan;
    const TDir& fTarget;
    std::size_t fInflateLimit;
    const std::function<TZipPtr()>& fOpenArchive;
    // Positions (in the plan) of the files to write; where each thread's
    // share begins in them, and the next share to take.
    std::vector<std::size_t> fFiles;
    std::vector<std::size_t> fShares;
    std::atomic<std::size_t> fNext{0};
    std::atomic<std::size_t> fFailedAt{kNone};
    std::atomic<unsigned> fHelpers{0};
    std::mutex fMutex;
    std::exception_ptr fError;
    std::vector<std::size_t> fWritten;
    // The folders made, each with the position of the entry that needed it.
    std::vector<std::pair<std::size_t, std::string>> fMade;
};

}  // namespace

unsigned ExtractInParallel(const TZipExtractionPlan& plan, const TDir& target,
                           TZipEntryWriter& writer, unsigned threads, std::size_t inflateLimit,
                           const std::function<TZipPtr()>& openArchive) {
    return TParallelExtraction(plan, target, inflateLimit, openArchive).Run(writer, threads);
}

}  // namespace km
