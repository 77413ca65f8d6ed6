/// The limit on connections that authenticate at the same time, shared by every listener of the process.
#pragma once

#include <atomic>

namespace CORE {

/// Takes a slot. False, with an occasional warning, when all are taken.
[[nodiscard]] bool AuthThreadIncrement();
void AuthThreadDecrement();

/// Owns one slot, or none.
class AuthSlot {
public:
    AuthSlot() = default;
    AuthSlot(AuthSlot&& other) noexcept : held_{other.held_.exchange(false)} {}
    AuthSlot& operator=(AuthSlot&& other) noexcept {
        if (held_.exchange(other.held_.exchange(false))) AuthThreadDecrement();
        return *this;
    }
    ~AuthSlot() { release(); }

    /// Empty when all are taken.
    [[nodiscard]] static AuthSlot take() { return AuthSlot{AuthThreadIncrement()}; }

    /// Gives the slot back. Any thread may call it, any number of times.
    void release() {
        if (held_.exchange(false)) AuthThreadDecrement();
    }

    explicit operator bool() const { return held_; }

private:
    explicit AuthSlot(bool held) : held_{held} {}

    std::atomic<bool> held_{};
};

}  // namespace CORE
