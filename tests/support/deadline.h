// Waiting in tests: always for something, always with a deadline that only a failing test reaches.
#pragma once

#include <relaymesh/api.h>

#include <functional>

#include "libs/common/unique.h"

namespace support {

constexpr DWORD kDeadlineMs = 30'000;

/// A one-way flag that one thread raises and others wait for.
class Signal {
public:
    void set() { SetEvent(handle()); }
    [[nodiscard]] bool wait(DWORD ms = kDeadlineMs) const { return WaitForSingleObject(handle(), ms) == WAIT_OBJECT_0; }
    bool isSet() const { return wait(0); }
    HANDLE handle() const { return event_.get(); }

private:
    CORE::UniqueHandle event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

/// For a state that announces itself through no event: asks until it holds. False at the deadline.
[[nodiscard]] inline bool eventually(const std::function<bool()>& holds, DWORD ms = kDeadlineMs) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    while (!holds()) {
        if (GetTickCount64() > deadline) return false;
        Sleep(5);
    }
    return true;
}

}  // namespace support
