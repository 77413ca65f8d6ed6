/// The handlers that have to be reachable from outside the file that installs them.
#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// The fault guard shows every fault to this. It is reported if the thread has called
/// `InstallStructuredExceptionHandlingFilter`.
void seTranslator(unsigned code, EXCEPTION_POINTERS* exception);

/// C++20 has no unexpected handler left to install this as.
void onUnexpected();

}  // namespace CORE
