/// Showing a message to the filters of the process.
#pragma once

#include <relaymesh/message.h>

namespace CORE {

/// Runs the request filters, once for each message; `record` is given for a request that is being forwarded. Also puts
/// the test data that the message brings in force, or answers it from the test data in force on this thread.
/// False: the message was answered or dropped, and goes no further.
bool RunRequestFilters(Message& message, const RouteBacktrack* record = nullptr);

/// Shows a response to the filters that asked for it. False: one of them took it over, and `response` is null. A
/// `routed` response, which only passes through this process, is never taken over.
bool RunResponseFilters(MessagePtr& response, bool routed);

/// Receives a response that a filter took over, and the queue of its request.
using ResponseTaker = void (*)(MessagePtr response, const wstr& queue);

/// Within a response callback: once every filter has seen the response, it goes to `taker` and not to its sender.
void takeResponseOver(ResponseTaker taker);

/// Whether `handler` is a filter with a callback under way on this thread.
bool isInFilterCallback(const MessageHandler& handler);

}  // namespace CORE
