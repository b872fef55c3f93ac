/*
 * Parses and writes a rollout's wave list, places a practice at 0 to 99 by hash, and works out
 * where a rollout stands at a given time. Offsets are a count plus a unit m, h or d, capped at 366
 * days. OffsetText writes the largest unit that divides evenly, so text written back parses to the
 * same offsets.
 */
#include "quorbel/descriptor/Rollout.h"

#include "common/base/NumberText.h"
#include "common/base/TextUtil.h"
#include "common/crypto/Crypto.h"
#include "quorbel/integrity/PublishedTime.h"

namespace qb {
namespace {

constexpr int64_t kMaxOffsetDays = 366;

std::optional<std::chrono::seconds> ParseOffset(const std::string& text) {
    // From 2 to 7 characters: at least one digit before the unit, and at most six.
    if (text.size() < 2 || text.size() > 7) {
        return std::nullopt;
    }
    const std::optional<int64_t> count =
        km::ParseDigits<int64_t>(std::string_view(text).substr(0, text.size() - 1));
    if (!count) {
        return std::nullopt;
    }
    const char unit = text.back();
    const int64_t seconds = unit == 'm'   ? *count * 60
                            : unit == 'h' ? *count * 3600
                            : unit == 'd' ? *count * 86400
                                          : -1;
    // An unknown unit gives -1 and is refused, as is any offset over 366 days; e.g. "367d" fails,
    // "8784h" passes.
    if (seconds < 0 || seconds > kMaxOffsetDays * 86400) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

std::string OffsetText(std::chrono::seconds offset) {
    const int64_t seconds = offset.count();
    // Zero skips both larger units and writes "0m"; e.g. 5400 seconds is not whole hours and
    // writes "90m".
    if (seconds % 86400 == 0 && seconds != 0) {
        return std::to_string(seconds / 86400) + "d";
    }
    if (seconds % 3600 == 0 && seconds != 0) {
        return std::to_string(seconds / 3600) + "h";
    }
    return std::to_string(seconds / 60) + "m";
}

}  // namespace

std::optional<std::vector<TWave>> ParseWaves(const std::string& text) {
    std::vector<TWave> waves;
    for (const std::string& part : km::SplitText(km::Trim(text), ',')) {
        const std::string step = km::Trim(part);
        const size_t at = step.find('@');
        const std::optional<int> percent =
            at == std::string::npos || at == 0 || at > 3
                ? std::nullopt
                : km::ParseDigits<int>(std::string_view(step).substr(0, at));
        if (!percent) {
            return std::nullopt;
        }
        const std::optional<std::chrono::seconds> offset = ParseOffset(step.substr(at + 1));
        // A wave may not go below the one before it in percent or offset; e.g. "10@1d,5@2d" fails.
        if (*percent > 100 || !offset ||
            (!waves.empty() &&
             (*percent < waves.back().Percent || *offset < waves.back().Offset))) {
            return std::nullopt;
        }
        waves.push_back({*percent, *offset});
        if (waves.size() > 32) {
            return std::nullopt;
        }
    }
    return waves;
}

std::string WavesText(const std::vector<TWave>& waves) {
    std::string text;
    for (const TWave& wave : waves) {
        text += (text.empty() ? "" : ",") + std::to_string(wave.Percent) + "@" +
                OffsetText(wave.Offset);
    }
    return text;
}

int PracticePlace(const std::string& practiceId, const std::string& type, const std::string& date) {
    const std::string digest = km::Sha256Hex(practiceId + "\n" + type + "\n" + date);
    // The first 64 bits: their remainder by 100 is even to within 1e-17.
    return static_cast<int>(km::ParseNumber<uint64_t>(digest.substr(0, 16), 16).value_or(0) % 100);
}

TWaveState WaveStateAt(const TRollout& rollout, int place, const std::string& now) {
    TWaveState state;
    // A halted rollout or an unreadable start gives the empty state: not due, 0 percent, no times.
    if (rollout.Halted || !IsPublishedTime(rollout.Start)) {
        return state;
    }
    const auto start = PublishedTimePoint(rollout.Start);
    for (const TWave& wave : rollout.Waves) {
        const std::string at = PublishedTimeOf(start + wave.Offset);
        if (at <= now) {
            state.Percent = wave.Percent;
        } else if (state.NextWaveAt.empty()) {
            state.NextWaveAt = at;
        }
        // DueAt is the first wave whose percent exceeds place; e.g. place 7 with waves 1@1h,10@1d
        // is due one day after the start.
        if (state.DueAt.empty() && place < wave.Percent) {
            state.DueAt = at;
        }
    }
    // Due only once that time has passed, with times compared as text; a place no wave reaches (a
    // last wave below 100) is never due.
    state.Due = !state.DueAt.empty() && state.DueAt <= now;
    return state;
}

}  // namespace qb
