/// The road of a request, post or cancel to a worker of this process, or on to the process that owns the worker.
/// None of these functions may be called under the main lock: they may run a handler, or wait for room in a queue.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/message.h>

namespace CORE {

/// Takes any message that is not a response to its channel, its route or its worker.
void RouteRequest(MessagePtr message);

/// Delivers the message to the worker `target`, or refuses it. False means that the worker is a placeholder: the
/// message is still the caller's and now addresses the owning process, so it has to be routed again.
[[nodiscard]] bool DispatchToWorker(MessagePtr& message, const wstr& target);

/// `DispatchToWorker` for the message's own target, and routing it again where that is needed.
void dispatchOrRoute(MessagePtr message);

/// Runs one message of the dispatch queue.
void DispatchQueueHandler(MessagePtr message);

/// Hands a fast-path message to its receiver, on the calling thread.
void DispatchMessageFast(MessagePtr message);

/// Creates "RelaymeshDispatch" and the worker "System".
void CreateDispatchQueue(unsigned threads, unsigned threshold);

}  // namespace CORE
