#include "quorbel/run/OfferDecision.h"

#include "quorbel/descriptor/PackageOffer.h"
#include "quorbel/run/ReleaseTiming.h"

namespace qb {

TTypeResult DecideOffer(const TRunContext& context, const TTypeState& state,
                        const TConfigInfoXmlData& entry, const std::string& recorded,
                        bool leftForWindow, TTypeReport& report) {
    report.Offered = OffersPackage(entry) ? entry.Date : std::string();
    if (OffersPackage(entry) && entry.Date != recorded && entry.Date != kForceDate &&
        state.IsTakenBack(entry.Date)) {
        // Never installed again; said as what it is, never "current".
        report.TakenBackAt = state.TakenBackHere;
        if (state.Record) {
            for (const TPracticeBan& ban : state.Record->TakenBack) {
                if (ban.Date == entry.Date) {
                    report.TakenBackForPractice = true;
                    report.TakenBackAt = ban.Time;
                }
            }
        }
        return TTypeResult::TakenBack;
    }
    if (!OffersNewPackage(entry, recorded, state.TakenBack)) {
        return TTypeResult::NothingNew;
    }
    // Kept whatever comes of it: the vendor's outcome report names the
    // practice's place in the waves.
    report.Timing = ReleaseTimingOf(context, state, entry);
    if (!report.Timing.Due) {
        // Its wave has not reached this practice, or the administrator
        // defers it: nothing of it moves yet.
        return report.Timing.DeferDays > 0 ? TTypeResult::Deferred : TTypeResult::NotYet;
    }
    if (leftForWindow) {
        report.Url = entry.Url;
        return TTypeResult::LeftForWindow;
    }
    return TTypeResult::Installed;
}

}  // namespace qb
