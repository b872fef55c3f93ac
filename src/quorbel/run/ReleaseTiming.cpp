#include "quorbel/run/ReleaseTiming.h"

#include "common/base/TextUtil.h"
#include "quorbel/integrity/PublishedTime.h"
#include "quorbel/model/PracticeControl.h"
#include "quorbel/model/SettingsNames.h"
#include "quorbel/run/PracticeId.h"

namespace qb {
namespace {

// When the release of date offered was first seen (now, kept, the first
// time): by the practice for its types, where its record can keep it, by
// this machine otherwise.
std::string FirstSeen(const TRunContext& context, const TTypeState& state, const std::string& date,
                      const std::string& now) {
    const std::string& type = state.Type;
    bool unreadable = false;
    if (state.Practice && context.Folders.Config().Valid() && IsRecordableDate(date)) {
        TPracticeRecord record =
            PracticeRecordOf(context.Folders.Config(), context.Project, type, &unreadable);
        if (record.SeenDate == date && IsPublishedTime(record.SeenTime) && record.SeenTime <= now) {
            return record.SeenTime;
        }
        record.SeenDate = date;
        record.SeenTime = now;
        // A record that is there but could not be read is not replaced by
        // one that knows nothing else: this machine keeps the first sight.
        if (!unreadable && SavePracticeRecord(context.Folders.Config(), record)) {
            return now;
        }
    }
    ISettingsStore& settings = context.World.Settings;
    const std::string key = FirstSeenRegKey(context.Project, type);
    const std::vector<std::string> seen = km::SplitText(settings.Read(key, ""), '\t');
    if (seen.size() == 2 && seen[0] == date && IsPublishedTime(seen[1]) && seen[1] <= now) {
        return seen[1];
    }
    settings.Write(key, date + "\t" + now);
    return now;
}

}  // namespace

TReleaseTiming ReleaseTimingOf(const TRunContext& context, const TTypeState& state,
                               const TConfigInfoXmlData& entry) {
    const std::string& type = state.Type;
    TReleaseTiming timing;
    // A halt stops the release for everyone not on it, critical or not; it
    // needs no place, so no id is made for it.
    if (entry.Rollout.Present && entry.Rollout.Halted) {
        timing.Due = false;
        timing.Halted = true;
        if (const std::optional<std::string> id = KeptPracticeId(context)) {
            timing.Place = PracticePlace(*id, type, entry.Date);
        }
        return timing;
    }
    ISettingsStore& settings = context.World.Settings;
    const bool waves = entry.Rollout.Present && !entry.Critical;
    const int deferDays = entry.Critical && !DeferCritical(settings) ? 0 : state.DeferDays;
    if (!waves && deferDays == 0) {
        return timing;
    }
    const std::string now = PublishedTimeOf(context.World.Clock.Now());
    std::string dueSince;
    if (waves) {
        timing.Place = PracticePlace(PracticeId(context), type, entry.Date);
        const TWaveState state = WaveStateAt(entry.Rollout, timing.Place, now);
        timing.Percent = state.Percent;
        timing.Halted = entry.Rollout.Halted;
        if (!state.Due) {
            timing.Due = false;
            timing.DueAt = state.DueAt;
            timing.WaveEndsAt = state.NextWaveAt;
            return timing;
        }
        dueSince = state.DueAt;
    } else {
        dueSince = FirstSeen(context, state, entry.Date, now);
    }
    if (deferDays > 0) {
        const std::string dueAt =
            PublishedTimeOf(PublishedTimePoint(dueSince) + std::chrono::hours(24) * deferDays);
        if (dueAt > now) {
            timing.Due = false;
            timing.DueAt = dueAt;
            timing.DeferDays = deferDays;
        }
    }
    return timing;
}

}  // namespace qb
