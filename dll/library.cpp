#include "dll/library.h"

namespace CORE {

void attachLibrary([[maybe_unused]] HMODULE module) {
    constructProcessObjects();
    connectHooks();
}

void detachLibrary(bool processExiting) {
    if (!processExiting) destroyProcessObjects();
}

}  // namespace CORE
