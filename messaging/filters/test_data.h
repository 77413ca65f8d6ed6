/// Message-bound test data: a request may bring canned answers, by queue and hint, for the requests that its handler
/// will send. They are in force on the handler's thread until the request is answered or the handler returns.
#pragma once

#include <relaymesh/message.h>

namespace CORE {

inline constexpr wchar_t kTestDataTag[] = L"__RMX_MSG_TEST_FILTER_DATA_TAG__";

/// Whether `message` brings test data. When it `endsHere`, that leaves its bag and comes into force on this thread.
bool acceptTestData(Message& message, bool endsHere);

/// Whether the test data in force has an answer for `message`, which has then been given and ends the message.
bool answerFromTestData(Message& message);

bool isTestDataInForce();
void endTestData();

/// Ends the test data in force if it is what `request` brought.
void endTestDataOf(const Message& request);

}  // namespace CORE
