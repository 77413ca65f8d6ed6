/// A point in time, for waits that are made in several steps.
#pragma once

#include <relaymesh/api.h>

#include <cstdint>

namespace CORE {

/// Too many seconds give INFINITE.
[[nodiscard]] constexpr DWORD secondsToMs(uint32_t seconds) noexcept {
    return seconds > INFINITE / 1000 ? INFINITE : seconds * 1000;
}

class Deadline {
public:
    /// `ms` from now; INFINITE never expires.
    explicit Deadline(DWORD ms) noexcept : end_(ms == INFINITE ? kNever : GetTickCount64() + ms) {}

    /// The time-out for the next wait: INFINITE, or the milliseconds left.
    [[nodiscard]] DWORD remaining() const noexcept {
        if (end_ == kNever) return INFINITE;
        const uint64_t now = GetTickCount64();
        return now < end_ ? static_cast<DWORD>(end_ - now) : 0;
    }

    [[nodiscard]] bool expired() const noexcept { return remaining() == 0; }

private:
    static constexpr uint64_t kNever = UINT64_MAX;
    uint64_t end_;
};

}  // namespace CORE
