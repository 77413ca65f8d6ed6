#include "dll/library.h"

#include <relaymesh/log_control.h>

#include "libs/common/runtime/module_lifetime.h"
#include "logging/log_lifecycle.h"
#include "workers/framework.h"

namespace CORE {

void attachLibrary(HMODULE module, bool loadedAtRunTime) {
    // Nothing here is told of threads; the loader still runs the module's callbacks of thread-local storage.
    DisableThreadLibraryCalls(module);
    g_defaultLogModule.construct(moduleBaseName(module));  // First, so that it outlives everything that logs.
    constructProcessObjects();
    connectHooks();
    if (loadedAtRunTime) SysMessageLite();
}

void detachLibrary(bool processExiting) {
    if (processExiting) {
        beginTeardown();
        framework().detach(true);
        finishLogAtExit();
    } else {
        framework().detach(false);
        destroyProcessObjects();
    }
}

}  // namespace CORE
