#pragma once

// A release in waves: the vendor names, per type and signed with the rest,
// when a release starts and which share of practices has it at which time
// after that; a practice's place in the waves decides when it is due. A
// halted release reaches nobody new; a critical one skips the waves.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qb {

struct TWave {
    int Percent = 0;  // cumulative, 0 to 100
    std::chrono::seconds Offset{0};
};

struct TRollout {
    // The type's element names a rollout.
    bool Present = false;
    // Nobody new takes the release (also for a rollout that cannot be read:
    // what the vendor meant is unknown, and no wave is the safe reading).
    bool Halted = false;
    std::string Start;  // a published time
    std::vector<TWave> Waves;
};

// The waves of "1@1h,10@1d,100@6d" (units m, h, d; percents and offsets
// never going down), nothing for anything else.
std::optional<std::vector<TWave>> ParseWaves(const std::string& text);

// The text of waves, as the descriptor holds it.
std::string WavesText(const std::vector<TWave>& waves);

// A practice's place in a release's waves, 0 to 99: a hash of the
// practice's id, the type and the release's date text, so that every
// workstation of a practice decides alike and no practice is always first.
int PracticePlace(const std::string& practiceId, const std::string& type, const std::string& date);

struct TWaveState {
    // The release is due for a practice at that place.
    bool Due = false;
    // The share of practices that has it now.
    int Percent = 0;
    // Since when it is due (Due), or when it will be ("" when halted).
    std::string DueAt;
    // When the share that has it now grows next ("" when no wave follows).
    std::string NextWaveAt;
};

// Where a rollout stands at now (a published time) for the place.
TWaveState WaveStateAt(const TRollout& rollout, int place, const std::string& now);

}  // namespace qb
