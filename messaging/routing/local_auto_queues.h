/// The queues whose messages leave by the session channel without the sender's saying so.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>

#include <atomic>
#include <vector>

#include "libs/common/process_wide.h"

namespace CORE {

/// Names ignore case. One that was added twice must be removed twice.
class LocalAutoQueues {
public:
    void add(const wchar_t* name);
    void remove(const wchar_t* name);
    bool contains(const wchar_t* name);

private:
    std::vector<wstr>::iterator find(const wchar_t* name);

    corecritsec lock_;
    std::vector<wstr> names_;
    std::atomic<bool> active_ = false;  ///< spares every message the lock while there are no names
};

extern ProcessWide<LocalAutoQueues> g_localAutoQueues;

}  // namespace CORE
