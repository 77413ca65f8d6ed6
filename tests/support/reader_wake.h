// For tests that hold a shared-memory channel's pooled reader: the replacement of WaitForMultipleObjects asks whether
// the reader's wait ended for that channel's data.
#pragma once

#include "libs/common/runtime/thread_name.h"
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

}  // namespace support
