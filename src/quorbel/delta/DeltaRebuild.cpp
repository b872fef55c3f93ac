/*
 * Rebuilds a new release's files in a working folder from the installed release and an unpacked
 * delta, according to a parsed manifest. RebuildFromDelta first refuses any manifest of another
 * type, with too many items, with an oversized file or needing more space than the disk has. It
 * then opens a TRebuild on the working folder and makes each item in manifest order. Each file is
 * copied, patched or added, then hashed as written and checked against the manifest's digest and
 * size before its mode and time are set. When an installed file is missing or different, fWhy
 * records that, and the structured problem is returned in preference to the message text.
 */
#include "quorbel/delta/DeltaRebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/base/SysError.h"
#include "common/crypto/Crypto.h"
#include "common/delta/DiffPatch.h"
#include "common/delta/ZstdPatch.h"
#include "common/files/FileSystem.h"
#include "common/files/FreeSpace.h"
#include "common/files/UniqueFd.h"
#include "common/zip/ExtractTarget.h"

namespace qb {
namespace {

// This one 1 MiB buffer is reused by every read in Copy and ReadInstalled.
constexpr size_t kBuffer = 1 << 20;
// No package of this product comes near so many entries.
constexpr size_t kMaxItems = 1000000;
// What a step returns where an installed base file is not as the delta's
// base had it; the rebuild's Why() tells which file and how.
constexpr const char* kBaseProblem = "the installed base differs";

// Holds references to the type, base and delta, so these must outlive the object. Open must
// succeed before any call to Make, and fWhy keeps the last base problem set.
class TRebuild {
  public:
    TRebuild(const std::string& type, const km::TDir& base, const km::TDir& delta)
        : fType(type), fBase(base), fDelta(delta), fBuffer(kBuffer) {}

    // Which installed base file stopped the rebuild, and how; empty where
    // something else did.
    const TProblem& Why() const { return fWhy; }

    // Returns an empty string on success; otherwise the system error text, followed by the working
    // folder's path.
    std::string Open(const km::TDir& work) {
        const int err = fTarget.Open(work.Fd());
        return err == 0 ? std::string() : km::SysErrorMessage(err) + ": " + work.Path();
    }

    std::string Make(const TDeltaItem& item) {
        const std::optional<std::string> path = km::SafeEntryPath(item.Path);
        // The path must be the type folder itself or lie below it. With type "patch",
        // "patch/lib/x.so" passes, but "patchwork/x" fails because the prefix includes the slash.
        if (!path || path->empty() || (*path != fType && !path->starts_with(fType + "/"))) {
            return "a path outside the package: " + item.Path;
        }
        if (item.Kind == TDeltaItem::TKind::Folder) {
            return fTarget.Folder(*path) < 0 ? km::SysErrorMessage(errno) + ": " + *path
                                             : std::string();
        }
        if (*path == fType) {
            return "the package's folder named as a file";
        }
        // A slash is always found here, since by now the path starts with fType + "/".
        const size_t slash = path->rfind('/');
        const std::string leaf = path->substr(slash + 1);
        const int folder = fTarget.Folder(path->substr(0, slash));
        if (folder < 0) {
            return km::SysErrorMessage(errno) + ": " + *path;
        }
        // The mask keeps the owner's bits and only read and execute for group and others: 0666
        // gives 0644, and 04777 gives 0755.
        km::TUniqueFd out(km::TExtractTarget::CreateFile(folder, leaf, item.Mode & 0755));
        if (!out.Valid()) {
            return km::SysErrorMessage(errno) + ": " + *path;
        }
        // The installed file of the same path, below the type's folder.
        const std::string installed = path->substr(fType.size() + 1);
        km::TSha256 sha;
        std::string error = Fill(item, installed, out.Get(), sha);
        // Fill hashes every byte it writes, so this digest covers the whole file made.
        if (error.empty() && sha.FinalHex() != item.Sha256) {
            error = "the rebuilt file does not match its digest: " + *path;
        }
        // UTIME_OMIT leaves the access time as it is, and the modification time becomes the
        // manifest's seconds.
        timespec times[2] = {{0, UTIME_OMIT}, {item.MTime, 0}};
        // The time is set only after the last write, because a write would change the modification
        // time again.
        if (error.empty() && (km::Fs().Fchmod(out.Get(), item.Mode & 0755) != 0 ||
                              km::Fs().Futimens(out.Get(), times) != 0)) {
            error = km::SysErrorMessage(errno) + ": " + *path;
        }
        // The descriptor is closed even after an earlier failure, but a close error is reported
        // only if nothing failed before it.
        if (const int err = out.Reset(); error.empty() && err != 0) {
            error = km::SysErrorMessage(err) + ": " + *path;
        }
        return error;
    }

  private:
    std::string Fill(const TDeltaItem& item, const std::string& installed, int out,
                     km::TSha256& sha) {
        switch (item.Kind) {
            case TDeltaItem::TKind::Same: {
                // The size is checked on opening and again by Copy. The digest of what was copied
                // is compared in Make.
                const km::TUniqueFd in(OpenInstalled(installed, item.Size));
                if (!in.Valid()) {
                    return kBaseProblem;
                }
                return Copy(in.Get(), out, item.Size, sha, installed);
            }
            case TDeltaItem::TKind::Patch:
            case TDeltaItem::TKind::Diff: {
                const bool diff = item.Kind == TDeltaItem::TKind::Diff;
                std::string base;
                // The base is read whole into memory, capped by the limit of the patch format in
                // use, and must match BaseSha256 before the patch is applied.
                if (const std::string error =
                        ReadInstalled(installed, item.BaseSha256,
                                      diff ? km::kMaxDiffPatchFile : km::kMaxZstdPatchFile, base);
                    !error.empty()) {
                    return error;
                }
                const km::TUniqueFd patch(fDelta.OpenBeneath(item.Entry, O_RDONLY | O_NONBLOCK));
                if (!patch.Valid()) {
                    return "the delta lacks " + item.Entry;
                }
                int64_t made = 0;
                // Every chunk the patch applier reports is hashed and counted, so the digest and
                // size checks cover its output.
                const auto onData = [&](const char* data, size_t size) {
                    sha.Update(data, size);
                    made += static_cast<int64_t>(size);
                };
                std::string error =
                    diff ? km::ApplyDiffPatch(base, patch.Get(), out, item.Size, onData)
                         : km::ApplyZstdPatch(base, patch.Get(), out, item.Size, onData);
                if (error.empty() && made != item.Size) {
                    error = "the patch yields another size";
                }
                return error.empty() ? error : error + ": " + item.Path;
            }
            case TDeltaItem::TKind::Add: {
                const km::TUniqueFd in(fDelta.OpenBeneath(item.Entry, O_RDONLY | O_NONBLOCK));
                if (!in.Valid()) {
                    return "the delta lacks " + item.Entry;
                }
                return Copy(in.Get(), out, item.Size, sha, item.Entry);
            }
            case TDeltaItem::TKind::Folder:
                break;
        }
        return "not a file";
    }

    // The installed file, a regular file reached without links, of the
    // expected size; invalid with fWhy set otherwise.
    int OpenInstalled(const std::string& installed, int64_t size) {
        km::TUniqueFd in(fBase.OpenBeneath(installed, O_RDONLY | O_NONBLOCK));
        struct stat st {};
        if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fWhy = {TProblemId::DeltaBaseMissing, {fBase.PathOf(installed)}};
            return -1;
        }
        // A negative size skips this check, as ReadInstalled does by passing -1.
        if (size >= 0 && st.st_size != size) {
            fWhy = {TProblemId::DeltaBaseChanged, {fBase.PathOf(installed)}};
            return -1;
        }
        return in.Release();
    }

    // Reads the installed file whole (at most maxBytes), checked against
    // digest.
    std::string ReadInstalled(const std::string& installed, const std::string& digest,
                              int64_t maxBytes, std::string& content) {
        const km::TUniqueFd in(OpenInstalled(installed, -1));
        if (!in.Valid()) {
            return kBaseProblem;
        }
        km::TSha256 sha;
        for (;;) {
            const ssize_t n = km::Fs().Read(in.Get(), fBuffer.data(), fBuffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return km::SysErrorMessage(errno) + ": " + fBase.PathOf(installed);
            }
            if (n == 0) {
                break;
            }
            // With maxBytes 10 and 8 bytes held, a read of 4 makes 12, and the base is treated as
            // changed.
            if (static_cast<int64_t>(content.size()) + n > maxBytes) {
                fWhy = {TProblemId::DeltaBaseChanged, {fBase.PathOf(installed)}};
                return kBaseProblem;
            }
            content.append(fBuffer.data(), static_cast<size_t>(n));
            sha.Update(fBuffer.data(), static_cast<size_t>(n));
        }
        if (sha.FinalHex() != digest) {
            fWhy = {TProblemId::DeltaBaseChanged, {fBase.PathOf(installed)}};
            return kBaseProblem;
        }
        return {};
    }

    // Copies in to out, at most size bytes (more is an error), hashing them.
    std::string Copy(int in, int out, int64_t size, km::TSha256& sha, const std::string& what) {
        int64_t copied = 0;
        for (;;) {
            const ssize_t n = km::Fs().Read(in, fBuffer.data(), fBuffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return km::SysErrorMessage(errno) + ": " + what;
            }
            if (n == 0) {
                return copied == size ? std::string() : "another size than expected: " + what;
            }
            copied += n;
            // With size 10, reads of 8 and then 4 make 12, so the error comes before those 4 bytes
            // are written.
            if (copied > size) {
                return "another size than expected: " + what;
            }
            sha.Update(fBuffer.data(), static_cast<size_t>(n));
            if (const int err = km::WriteAll(out, fBuffer.data(), static_cast<size_t>(n));
                err != 0) {
                return km::SysErrorMessage(err) + ": " + what;
            }
        }
    }

    const std::string& fType;
    const km::TDir& fBase;
    const km::TDir& fDelta;
    km::TExtractTarget fTarget;
    std::vector<char> fBuffer;
    TProblem fWhy;
};

// Keeps a base problem set by TRebuild, where the string overload gives a plain DeltaUnusable
// message.
TFailure Unusable(TProblem why) {
    return {TTypeResult::Damaged, std::move(why)};
}

// The delta cannot be used, for the reason why.
TFailure Unusable(const std::string& why) {
    return DeltaUnusable(why);
}

}  // namespace

TResult<TDone> RebuildFromDelta(const TDeltaManifest& manifest, const std::string& type,
                                const km::TDir& base, const km::TDir& delta, const km::TDir& work,
                                int64_t maxFileBytes, const std::function<bool()>& shouldStop) {
    if (manifest.Type != type) {
        return Unusable("a delta of another type: " + manifest.Type);
    }
    // What the manifest promises must fit before anything is written, as a
    // full package's declared sizes must: a patch that yields more is
    // refused as it is applied.
    if (manifest.Items.size() > kMaxItems) {
        return Unusable("the manifest lists more than " + std::to_string(kMaxItems) + " entries");
    }
    km::TSpaceNeed need(work.Fd());
    for (const TDeltaItem& item : manifest.Items) {
        // A maxFileBytes of 0 or less sets no limit. Folder items keep the default Size of 0.
        if (maxFileBytes > 0 && item.Size > maxFileBytes) {
            return Unusable("a file larger than a package may be: " + item.Path);
        }
        need.AddFile(static_cast<uint64_t>(item.Size));
    }
    if (const std::string shortfall = need.Shortfall(); !shortfall.empty()) {
        return Unusable(km::SysErrorMessage(ENOSPC) + " (" + shortfall + "): " + work.Path());
    }
    TRebuild rebuild(type, base, delta);
    if (std::string error = rebuild.Open(work); !error.empty()) {
        return Unusable(error);
    }
    for (const TDeltaItem& item : manifest.Items) {
        // The stop is checked before each item, so files already made stay in work.
        if (shouldStop && shouldStop()) {
            return TFailure{TTypeResult::StoppedAfterDownload, {TProblemId::Stopped, {}}};
        }
        if (std::string error = rebuild.Make(item); !error.empty()) {
            // When an installed file caused the failure, its TProblem is returned rather than the
            // message; otherwise the message is wrapped as DeltaUnusable.
            return rebuild.Why().Empty() ? Unusable(error) : Unusable(rebuild.Why());
        }
    }
    return TDone{};
}

}  // namespace qb
