// A worker that holds its requests, for the tests of the ways by which a cancel reaches it and of what is left after.
#pragma once

#include <atomic>

#include "tests/support/framework.h"

namespace support {

/// Keeps every "Hang" until it is aborted, and tells anyone else how many it has, as "kept". One such worker a process.
inline void addKeepingWorker(const wchar_t* name) {
    static std::atomic<int> kept;
    const auto onMessage = [](Call& call) {
        if (call.hint == L"Hang") kept += call.item.KeepWorkItem();
        call.response.setInt(L"kept", kept);
        return true;
    };
    const auto onAbort = [](CORE::WorkItem& item) {
        --kept;
        item.StopKeepWorkItem(false);
    };
    addScriptedWorker(name, {.onMessage = onMessage, .onAbort = onAbort}, CORE::kWorkerAnnounced | CORE::kWorkerSerial);
}

}  // namespace support
