#pragma once

// Holds a download to a number of bytes a second from its first byte on.
//
// libcurl's own cap (CURLOPT_MAX_RECV_SPEED_LARGE) judges a transfer by its
// average rate, which it starts to hold back only after the transfer has
// run a while: a package of a few megabytes passes at the line's full speed.
// Here each block of the body is handed on no earlier than the block before
// it plus the time the block itself takes at the cap. So between any two
// blocks handed on, no more bytes pass than the cap allows for the time
// between them, from the very first block on, and a line slower than the
// cap gains no credit that a later burst could spend.

#include <chrono>
#include <cstdint>
#include <optional>

namespace km {

class TRatePacer {
  public:
    using TClock = std::chrono::steady_clock;

    // bytesPerSecond > 0.
    explicit TRatePacer(int64_t bytesPerSecond) : fBytesPerSecond(bytesPerSecond) {}

    // When a block of bytes that arrived at now may be handed on: now, or
    // later by what the block costs at the cap after the block before it.
    TClock::time_point Due(int64_t bytes, TClock::time_point now) const;

    // The block was handed on at when (no earlier than Due said: a sleep
    // that overran counts as it ran, so the next block pays from there).
    void HandedOn(TClock::time_point when) { fLast = when; }

    int64_t BytesPerSecond() const { return fBytesPerSecond; }

  private:
    int64_t fBytesPerSecond;
    // When the last block was handed on; none before the first.
    std::optional<TClock::time_point> fLast;
};

}  // namespace km
