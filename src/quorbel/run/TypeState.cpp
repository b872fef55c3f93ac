/*
 * Builds one type's state from the machine's settings and, for a practice type, from the practice
 * record in the configuration folder. A machine type takes its hold, defer days and channel from
 * the settings. A practice type lists those settings as ignored and takes its controls from the
 * record. Its recorded date comes from the record only while the shared folder's digest still
 * matches.
 */
#include "quorbel/run/TypeState.h"

#include <algorithm>

#include "common/base/KmDebug.h"
#include "quorbel/integrity/FolderDigest.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/model/UpdateWorld.h"

namespace qb {

// A linear search, so a date listed twice, once by the machine and once by the practice, is
// harmless.
bool TTypeState::IsTakenBack(const std::string& date) const {
    return std::find(TakenBack.begin(), TakenBack.end(), date) != TakenBack.end();
}

TTypeState TypeStateOf(const std::string& project, ISettingsStore& settings, const km::TDir& config,
                       const std::string& type) {
    TTypeState state;
    state.Type = type;
    state.Practice = IsPracticeType(type);
    // The machine's date is the starting value; for a practice type with a recorded release it is
    // replaced or cleared below.
    state.Recorded = settings.Read(LastConfigUpdateRegKey(project, type), "");
    // A ban set on this machine counts for both kinds of type and stays first in TakenBack.
    if (const std::string banned = settings.Read(RolledBackReleaseRegKey(project, type), "");
        !banned.empty()) {
        state.TakenBack.push_back(banned);
        state.TakenBackHere = settings.Read(RolledBackAtRegKey(project, type), "");
    }
    if (!state.Practice) {
        state.Held = IsHeld(settings, type);
        state.DeferDays = DeferDays(settings);
        state.Channel = UpdateChannel(settings);
        return state;
    }
    // These settings are only named as ignored; Held, DeferDays and Channel keep their defaults
    // unless the record sets them.
    if (IsHeld(settings, type)) {
        state.Ignored.emplace_back(kHoldTypesValue.Name);
    }
    if (DeferDays(settings) > 0) {
        state.Ignored.emplace_back(kDeferDaysValue.Name);
    }
    if (!UpdateChannel(settings).empty()) {
        state.Ignored.emplace_back(kUpdateChannelValue.Name);
    }
    state.Record = LoadPracticeRecord(config, project, type);
    // Without a record, a practice type keeps the machine's date and is neither held nor deferred.
    if (!state.Record) {
        return state;  // a practice whose record no run wrote yet: as before
    }
    const TPracticeRecord& record = *state.Record;
    for (const TPracticeBan& ban : record.TakenBack) {
        state.TakenBack.push_back(ban.Date);
    }
    state.Held = record.Controls.Held;
    state.DeferDays = record.Controls.DeferDays;
    state.Channel = record.Controls.Channel;
    if (record.Release) {
        const std::optional<std::string> digest = EntryDigest(config, type);
        // A digest that cannot be computed counts as a mismatch, so Recorded is emptied and the
        // offered release is installed afresh.
        if (digest && *digest == record.Release->Digest) {
            state.Recorded = record.Release->Date;
        } else {
            state.Recorded.clear();
            state.FolderChanged = true;
            km::DebugWarning(type + ": the shared folder no longer holds release " +
                                 record.Release->Date + " as " + record.Release->Host +
                                 " installed it at " + record.Release->Time +
                                 "; it is installed afresh",
                             "TypeState");
        }
    }
    return state;
}

}  // namespace qb
