#include "quorbel/install/CopyInJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "common/base/HexText.h"
#include "common/base/KmDebug.h"
#include "common/files/FileSystem.h"
#include "common/files/Ownership.h"
#include "common/files/PathUtil.h"

namespace qb {
namespace {

// Paths may hold any byte but "/" and NUL; line breaks are escaped so that
// one journal line is one step.
std::string Escape(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == '%') {
            out += "%25";
        } else if (c == '\n') {
            out += "%0A";
        } else if (c == '\r') {
            out += "%0D";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const std::optional<char> byte =
            text[i] == '%' ? km::HexByte(std::string_view(text).substr(i + 1, 2)) : std::nullopt;
        if (byte) {
            out += *byte;
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Missing: no journal. NotOurs: another account's journal, or one a live
// copy holds: left exactly as it is, for its owner's next run. Refused:
// nothing any run of the product wrote (a link, a folder, a file others may
// write), never acted on.
enum class TJournalRead { Missing, Usable, Refused, NotOurs };

// A journal file looked at: Usable with its whole content, Refused with the
// reason.
struct TJournalFile {
    TJournalRead State = TJournalRead::Missing;
    std::string Content;
    std::string Why;
};

TJournalFile Refused(std::string why) {
    return {TJournalRead::Refused, {}, std::move(why)};
}

// The whole content of a journal file that may be trusted; Refused with the
// reason for any other entry of that name.
TJournalFile ReadTrustedFile(const km::TDir& dir, const char* name) {
    const km::TUniqueFd fd(
        km::Fs().OpenAt(dir.Fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.Valid()) {
        const int error = errno;
        if (error == ENOENT) {
            return {TJournalRead::Missing, {}, {}};
        }
        if (IsForeignJournal(dir, name)) {
            return {
                TJournalRead::NotOurs, {}, {}};  // another account's, which this one may not read
        }
        return Refused(error == ELOOP ? "it is a link" : "it cannot be opened");
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Refused("it is not a regular file");
    }
    if (!km::IsOwnedByUs(st)) {
        return {TJournalRead::NotOurs, {}, {}};
    }
    if (!km::HasOwnership(st)) {
        return Refused("another user may have written it");
    }
    // A copy that is still running holds its journal.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        return {TJournalRead::NotOurs, {}, {}};
    }
    std::optional<std::string> read = km::ReadToEnd(fd.Get());
    if (!read) {
        return Refused("it cannot be read");
    }
    return {TJournalRead::Usable, std::move(*read), {}};
}

// A step always names something below the target; anything else is not a
// line we wrote.
bool IsBelowTarget(const std::string& value) {
    if (value.empty() || value.front() == '/') {
        return false;
    }
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find('/', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        const std::string part = value.substr(start, end - start);
        if (part == ".." || part == "." || part.empty()) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// A journal's text as it was written; StepsOutside: a step named a path
// outside the target (left out of the steps).
struct TJournalText {
    TCopyInJournal Journal;
    bool StepsOutside = false;
};

// The journal of a journal's text; nothing when it names no target or no
// backup (a copy killed before it did).
std::optional<TJournalText> ParseJournal(const std::string& content) {
    TJournalText text;
    TCopyInJournal& journal = text.Journal;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            break;  // a line cut short by the kill
        }
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2 || line[1] != ' ') {
            continue;
        }
        const std::string value = Unescape(line.substr(2));
        switch (line[0]) {
            case 'T':
                journal.Target = value;
                break;
            case 'B':
                journal.Backup = value;
                break;
            case 'D':
            case 'A':
            case 'R':
                if (IsBelowTarget(value)) {
                    journal.Steps.push_back({line[0], value});
                } else {
                    text.StepsOutside = true;
                }
                break;
            default:
                break;
        }
    }
    if (journal.Target.empty() || journal.Backup.empty()) {
        return std::nullopt;
    }
    journal.Target = km::RemovePathDelimiter(journal.Target);
    return text;
}

// Why a journal that names its target must not be acted on; "" when it may.
std::string RefusalOf(const TJournalText& text, const TCopyInTargetFilter& mayWrite) {
    const std::string& target = text.Journal.Target;
    if (!mayWrite || !mayWrite(target)) {
        return "its target " + target + " is not a folder the update writes";
    }
    if (text.Journal.Backup != target + "/" + kCopyInBackupName) {
        return "its backup folder is not the target's own";
    }
    if (text.StepsOutside) {
        return "a step names a path outside its target";
    }
    return {};
}

// A journal that must not be acted on stays as it is: a run changes
// nothing of what it did not make. A copy into its folder replaces it.
void Refuse(const km::TDir& dir, const std::string& name, const std::string& why) {
    km::DebugWarning("copy-in journal " + dir.PathOf(name) + " not acted on: " + why,
                     "RecoverCopyIn");
}

}  // namespace

// A journal of another account (root's seen by a user, or a product user's
// seen by root): its copy waits for its owner's next run.
bool IsForeignJournal(const km::TDir& dir, const char* name) {
    struct stat st {};
    return dir.StatAt(name, st) == 0 && S_ISREG(st.st_mode) && !km::IsOwnedByUs(st);
}

// The journal name in dir, when there is one that may be acted on.
bool ReadJournal(const km::TDir& dir, const std::string& name, const TCopyInTargetFilter& mayWrite,
                 TCopyInJournal& journal) {
    const TJournalFile file = ReadTrustedFile(dir, name.c_str());
    switch (file.State) {
        case TJournalRead::Missing:
        case TJournalRead::NotOurs:
            return false;
        case TJournalRead::Refused:
            Refuse(dir, name, file.Why);
            return false;
        case TJournalRead::Usable:
            break;
    }
    std::optional<TJournalText> text = ParseJournal(file.Content);
    if (!text) {
        // Killed before it named its target: nothing happened.
        km::Fs().UnlinkAt(dir.Fd(), name.c_str(), 0);
        return false;
    }
    if (const std::string why = RefusalOf(*text, mayWrite); !why.empty()) {
        Refuse(dir, name, why);
        return false;
    }
    journal = std::move(text->Journal);
    return true;
}

bool TJournalWriter::Start() {
    if (!fDir.Valid()) {
        return true;
    }
    // Whatever stands at the name (recovery has dealt with this account's
    // journals) goes; the new journal never writes through it.
    km::Fs().UnlinkAt(fDir.Fd(), kCopyInJournalName, 0);
    fOut.Reset(km::Fs().OpenAt(fDir.Fd(), kCopyInJournalName,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fOut.Valid() && ::flock(fOut.Get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    const std::string target = km::RemovePathDelimiter(fTarget.Path());
    return fOut.Valid() &&
           Write("T " + Escape(target) + "\nB " + Escape(target + "/" + kCopyInBackupName) + "\n");
}

bool TJournalWriter::Write(const std::string& text) {
    const int err = km::WriteAll(fOut.Get(), text.data(), text.size());
    errno = err;
    return err == 0;
}

bool TJournalWriter::Record(char kind, const std::string& relative) {
    fSteps.push_back({kind, relative});
    return !fDir.Valid() || Write(std::string(1, kind) + ' ' + Escape(relative) + '\n');
}

bool TJournalWriter::Commit() {
    if (!fDir.Valid()) {
        return true;
    }
    if (km::Fs().Fsync(fOut.Get()) != 0) {
        return false;
    }
    fOut.Reset();
    return km::Fs().RenameAt(fDir.Fd(), kCopyInJournalName, fDir.Fd(), kCopyInDoneName, 0) == 0;
}

void TJournalWriter::Remove(const char* name) {
    fOut.Reset();
    if (fDir.Valid()) {
        km::Fs().UnlinkAt(fDir.Fd(), name, 0);
    }
}

}  // namespace qb
