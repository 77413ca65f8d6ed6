// For tests that hold a shared-memory channel's pooled reader: their replacement of WaitForMultipleObjects asks, after
// each wait, whether the reader woke for that channel's data.
#pragma once

#include "libs/common/runtime/thread_name.h"
#include "tests/support/deadline.h"
#include "transports/shared_memory/shared_mem_channel.h"
#include "wine/stand_in.h"

namespace support {

/// On a pooled reader thread: the wait that returned `result` was woken by `channel`'s data event, of which the reader
/// holds a copy.
inline bool readerWokeFor(const CORE::SharedMemChannel& channel, DWORD result, DWORD count, const HANDLE* handles) {
    static const auto sameObject =
        reinterpret_cast<BOOL(WINAPI*)(HANDLE, HANDLE)>(standin::exportOf(L"kernelbase.dll", "CompareObjectHandles"));
    if (CORE::currentThreadName() != "SharedMemReaderThread" || result >= WAIT_OBJECT_0 + count) return false;
    const CORE::Ref<CORE::shareConnection> connection = channel.sharedConnection();
    return connection && sameObject(handles[result - WAIT_OBJECT_0], connection->own().dataEvent());
}

/// Stops the pooled reader once, at a wake for `channel` while it is armed, until `released`, and counts such wakes.
struct ReaderStop {
    std::atomic<CORE::SharedMemChannel*> channel;
    std::atomic<bool> armed;
    std::atomic<int> wakes;
    Signal stopped;
    Signal released;

    /// `also` narrows the wakes that count.
    void afterWait(DWORD result, DWORD count, const HANDLE* handles,
                   bool (*also)(const CORE::SharedMemChannel&) = nullptr) {
        CORE::SharedMemChannel* const watched = channel;
        if (!watched || !readerWokeFor(*watched, result, count, handles) || (also && !also(*watched))) return;
        ++wakes;
        if (armed.exchange(false)) {
            stopped.set();
            (void)released.wait();
        }
    }

    /// For the end of a test, however it ends.
    void release() {
        channel = nullptr;
        released.set();
    }
};

}  // namespace support
