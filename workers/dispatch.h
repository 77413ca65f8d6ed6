/// The road of a request, post or cancel to a worker of this process, or on to the process that owns the worker.
/// None of these functions may be called under the main lock: they may run a handler, or wait for room in a queue.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/message.h>

namespace CORE {

class Worker;

/// Takes any message that is not a response to its channel, its route or its worker.
void RouteRequest(MessagePtr message);

/// Logs that there is no way to `target`, and answers a request RoutingFailed.
void failRouting(Message& message, const wstr& target);

/// Delivers the message to the worker `target`, or refuses it. False means that the worker is a placeholder: the
/// message is still the caller's and now addresses the owning process, so it has to be routed again.
[[nodiscard]] bool DispatchToWorker(MessagePtr& message, const wstr& target);

/// Whether the worker's own conditions, its login and its visibility, let a message from `channel` in.
[[nodiscard]] bool admitsPeer(Worker& worker, const MessageChannel& channel);

/// Runs the request filters on a message that was queued for `target`, which led to `worker`. False when it goes no
/// further here: a filter has consumed it, or has sent it to another queue and it has been dispatched afresh.
[[nodiscard]] bool passesFilters(MessagePtr& message, const wstr& target, const Worker* worker);

/// The machine that a response queue leads to; empty when it starts with no route, or with one to a process.
[[nodiscard]] wstr machineInRoute(const wstr& queue);

/// Puts a message on the dispatch queue; a request is answered when that has gone.
void enqueueForDispatch(MessagePtr message);

/// Runs one message of the dispatch queue.
void DispatchQueueHandler(MessagePtr message);

/// Hands a fast-path message to its receiver, on the calling thread.
void DispatchMessageFast(MessagePtr message);

/// Creates "RelaymeshDispatch" and the worker "System".
void CreateDispatchQueue(unsigned threads, unsigned threshold);

}  // namespace CORE
