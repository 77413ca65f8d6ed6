/// The runtime's process-wide objects. `coreSystemLocalAclWrapper::m_inst` is one too.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/product.h>

#include "libs/common/process_wide.h"
#include "libs/common/runtime/config_watcher.h"
#include "libs/common/runtime/system_local_acl.h"
#include "libs/common/runtime/thread_runtime.h"

namespace CORE {

/// `g_timersync` is a working lock for as long as this exists.
struct TimerLockLifetime {
    TimerLockLifetime();
    ~TimerLockLifetime();
};

extern ProcessWide<TimerLockLifetime> g_timerLock;
extern ProcessWide<ThreadRuntime> g_threadRuntime;
extern ProcessWide<InstRole> g_instRole;
extern ProcessWide<_configWatcher> g_configWatcher;

}  // namespace CORE
