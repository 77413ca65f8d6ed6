#include "messaging/filters/test_data.h"

#include <relaymesh/log.h>

#include <utility>

namespace CORE {
namespace {

/// Holds a reference: the request that brought the data may be kept, and go on another thread.
constinit thread_local PropertyBag* t_testData = nullptr;

void takeFromBag(Message& message) {
    if (t_testData) {
        SysMessage(kError, L"Recursive msg bound test not supported");
    } else if (message.testData) {
        SysMessage(kError, L"Msg testResponseData already in use");
    } else {
        message.testData = Ref<PropertyBag>::adopt(message.bag.getBagPtr(kTestDataTag));
    }
    message.bag.remove(kTestDataTag);
}

}  // namespace

bool acceptTestData(Message& message, bool endsHere) {
    const bool inBag = message.bag.isBag(kTestDataTag);
    if (endsHere) {
        if (inBag) takeFromBag(message);
        // Also for a request that a filter has redirected, and that now reaches its handler's thread.
        if (message.testData && !t_testData) t_testData = Ref{message.testData}.detach();
    }
    return inBag || message.testData;
}

bool answerFromTestData(Message& message) {
    if (!t_testData || message.bag.isBag(kTestDataTag)) return false;
    const PropertyBag byHint = t_testData->getBag(message.GetTargetQueue());
    if (!byHint.isBag(message.hint)) return false;

    if (message.IsRequest()) {
        const PropertyBag canned = byHint.getBag(message.hint);
        const PropertyBag response = canned.getBag(L"ResponseBag");
        message.Respond(static_cast<respType>(canned.getInt(L"ResponseCode", respType::Ok)), &response);
    }
    return true;
}

bool isTestDataInForce() {
    return t_testData != nullptr;
}

void endTestData() {
    Ref<PropertyBag>::adopt(std::exchange(t_testData, nullptr)).reset();
}

void endTestDataOf(const Message& request) {
    if (request.testData == t_testData) endTestData();
}

}  // namespace CORE
