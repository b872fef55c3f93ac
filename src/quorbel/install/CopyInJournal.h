#pragma once

// The journal of a copy into a product folder (CopyInTransaction.h): its
// names, its format, how it is written step by step, and how one found on
// disk is read, trusting only what a copy of this account wrote.
//
// One line per entry: "T target", "B backup folder", then one per step,
// written before the step is taken: "D dir" (folder created), "A file" (file
// added), "R file" (file replaced, the old one in the backup). Paths may
// hold any byte but "/" and NUL; line breaks are escaped.

#include <string>
#include <vector>

#include "common/files/Dir.h"
#include "common/files/UniqueFd.h"
#include "quorbel/install/CopyInTarget.h"

namespace qb {

inline constexpr const char* kCopyInJournalName = "~qbcopyin.journal";
inline constexpr const char* kCopyInDoneName = "~qbcopyin.journal.done";
inline constexpr const char* kCopyInBackupName = ".~qbbackup";

struct TCopyInStep {
    char Kind;  // 'D', 'A' or 'R'
    std::string Path;
};

struct TCopyInJournal {
    std::string Target;
    std::string Backup;
    std::vector<TCopyInStep> Steps;
};

// Whether the journal name in dir belongs to another account (root's seen
// by a user, a product user's seen by root): its copy waits for its owner.
bool IsForeignJournal(const km::TDir& dir, const char* name);

// The journal name in dir, when it may be acted on: a regular file (not a
// link) of this account that nobody else may write, that no live copy
// holds, whose target mayWrite accepts, whose backup is that target's own
// and whose steps name paths below it. A journal killed before it named its
// target is deleted (nothing happened); any other stays as it is, with a
// debug log entry.
bool ReadJournal(const km::TDir& dir, const std::string& name, const TCopyInTargetFilter& mayWrite,
                 TCopyInJournal& journal);

// Writes the journal of one copy into target, in journalDir (invalid: no
// journal; the steps are kept in memory all the same).
class TJournalWriter {
  public:
    TJournalWriter(const km::TDir& journalDir, const km::TDir& target)
        : fDir(journalDir), fTarget(target) {}

    // Starts the journal anew, never through whatever stood at its name, and
    // holds it, so that a recovery running meanwhile leaves it alone. False
    // with errno set.
    bool Start();
    // Records a step before it is taken, so that a killed process never
    // leaves a step the journal does not know. False with errno set.
    bool Record(char kind, const std::string& relative);
    // The copy counts as done: every step on the disk, the journal renamed
    // to its done name. False with errno set.
    bool Commit();
    // Deletes the journal of the name (when there is a journal folder).
    void Remove(const char* name);

    const std::vector<TCopyInStep>& Steps() const { return fSteps; }
    const km::TDir& Dir() const { return fDir; }

  private:
    bool Write(const std::string& text);

    const km::TDir& fDir;
    const km::TDir& fTarget;
    km::TUniqueFd fOut;
    std::vector<TCopyInStep> fSteps;
};

}  // namespace qb
