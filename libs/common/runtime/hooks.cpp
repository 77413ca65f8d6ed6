#include "libs/common/runtime/hooks.h"

namespace CORE {

constinit RuntimeHooks g_runtimeHooks;

}  // namespace CORE
