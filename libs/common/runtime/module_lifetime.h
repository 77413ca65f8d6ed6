/// How long the module stays, and how it leaves.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// The module that this code is linked into.
HMODULE thisModule() noexcept;

/// Keeps this module loaded for the rest of the process. Called before anything is set up that could run its code
/// after a FreeLibrary: a thread or a crash handler. Only the first call does any work.
void pinModule() noexcept;

/// Sets the teardown flag: from here on no lock is taken and nothing is waited for.
void beginTeardown() noexcept;

/// The question to ask before blocking. It is `tearingDown()`, and also sets the flag when the process is exiting
/// but this module has not been told yet: the modules that use it are detached first, with all other threads gone.
[[nodiscard]] bool mustNotWait() noexcept;

}  // namespace CORE
