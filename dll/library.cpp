#include "dll/library.h"

#include "libs/common/runtime/module_lifetime.h"
#include "logging/log_lifecycle.h"

namespace CORE {

void attachLibrary(HMODULE module) {
    g_defaultLogModule.construct(moduleBaseName(module));  // First, so that it outlives everything that logs.
    constructProcessObjects();
    connectHooks();
}

void detachLibrary(bool processExiting) {
    if (processExiting) {
        beginTeardown();
        finishLogAtExit();
    } else {
        destroyProcessObjects();
    }
}

}  // namespace CORE
