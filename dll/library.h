// The life of the library in a process. DllMain drives it; a program that links the objects does so itself.
// All of this runs under the loader lock, so none of it starts or waits for a thread.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// Constructs the process-wide objects and connects the layers. A host that loads the library at run time gets the
/// lite log, which has no thread and watches nothing.
void attachLibrary(HMODULE module, bool loadedAtRunTime = false);

/// Destroys the process-wide objects, unless the process is exiting: its other threads are then gone, perhaps with
/// locks held, and nothing may be touched.
void detachLibrary(bool processExiting);

void constructProcessObjects();
void destroyProcessObjects();

/// Fills every hook through which a lower layer reaches a higher one.
void connectHooks();

}  // namespace CORE
