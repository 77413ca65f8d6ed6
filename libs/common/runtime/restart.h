/// What `corerunnable_shutdownAll` ends for good, unless the framework is started again. Any thread may call these.
#pragma once

namespace CORE {

/// Follows the watched settings again, and delivers the changes that were made in between.
void resumeConfigWatcher();

/// Lets the timers that outlived the shutdown be started again. None is armed by this: whoever armed it may be gone.
void resumeTimers();

}  // namespace CORE
