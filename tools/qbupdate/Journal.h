#pragma once

// qbupdate's lines in the journal carry fixed message ids (MESSAGE_ID), one
// per outcome, and fields of their own (QBUPDATE_TYPE, QBUPDATE_OUTCOME,
// QBUPDATE_CODE, QBUPDATE_DATE, QBUPDATE_OFFERED), so that
// an administrator finds every failed type of every night with
// "journalctl MESSAGE_ID=..." and reads what it means from the catalogue
// (/usr/lib/systemd/catalog/qbupdate.catalog). Where standard output is not
// the journal, a line is printed as it always was.
//
// The entries go to the journal's socket in its native protocol. libsystemd
// would send them the same way, but always to the one socket of the machine:
// its path here may be named (KM_JOURNAL_SOCKET), so that the tests can read
// what is sent.

#include <string>
#include <utility>
#include <vector>

#include "quorbel/model/UpdateReport.h"

namespace qbupdate {

// The message ids, as the catalogue documents them: one per type outcome
// (OutcomeMessageId), and the run's own lines.
inline constexpr const char* kRunResultId = "b90d5bd6273c4ecc9088ff7f25aa5302";
inline constexpr const char* kFollowUpId = "e522596db9b946f39917579ae016f440";
inline constexpr const char* kSelfCheckId = "6f0d2b8e4c7a41d59e3b1a2c8d7f6e05";

// The message id of a type's line with outcome.
const char* OutcomeMessageId(qb::TOutcome outcome);

using TJournalFields = std::vector<std::pair<std::string, std::string>>;

// Whether standard output is the journal's stream (systemd's JOURNAL_STREAM
// names its device and inode).
bool OutputIsJournal();

// Prints text (one or more lines) on standard output, or, where that is the
// journal, sends each line as an entry with the message id, priority (0-7)
// and fields; a line the journal does not take is printed.
void Emit(const std::string& text, const char* messageId, int priority,
          const TJournalFields& fields = {});

}  // namespace qbupdate
