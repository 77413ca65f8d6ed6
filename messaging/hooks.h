/// What messaging needs from the folders above it. All are filled in dll/hooks.cpp; null means the feature is absent.
#pragma once

#include <relaymesh/message.h>

namespace CORE {

/// Routes a request, a post or a cancel.
inline constinit void (*RouteRequestHook)(MessagePtr message) = nullptr;

/// Delivers `message` to the worker `target`, or answers it. False: the worker is another process's; the message is
/// still the caller's, and its target has become the route to that process.
inline constinit bool (*DispatchToWorkerHook)(MessagePtr& message, const wstr& target) = nullptr;

}  // namespace CORE
