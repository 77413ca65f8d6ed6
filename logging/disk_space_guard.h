/// Keeps the log from filling the system drive any further.
#pragma once

#include <relaymesh/corestring.h>

#include <atomic>
#include <cstdint>

#include "logging/log_mutex.h"

namespace CORE {

enum class DiskSpace : uint8_t {
    Enough,
    JustRanOut,  ///< Of all the machine's processes one caller gets this answer, and makes the announcement.
    Exhausted,
};

class DiskSpaceGuard {
public:
    explicit DiskSpaceGuard(LogMutex& mutex);

    /// Costs one free-space query, and touches the registry only when the answer changes.
    DiskSpace checkDiskSpace();

private:
    enum class Noted : uint8_t { Nothing, Above, Below };

    bool setMachineFlag(bool reached);

    LogMutex& mutex_;
    wstr systemDrive_;
    std::atomic<Noted> noted_ = Noted::Nothing;
};

}  // namespace CORE
