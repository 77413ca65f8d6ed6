#include "dll/library.h"

#include "libs/common/runtime/module_lifetime.h"

namespace CORE {

void attachLibrary([[maybe_unused]] HMODULE module) {
    constructProcessObjects();
    connectHooks();
}

void detachLibrary(bool processExiting) {
    if (processExiting) {
        beginTeardown();
    } else {
        destroyProcessObjects();
    }
}

}  // namespace CORE
