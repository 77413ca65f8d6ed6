#include "workers/white_lists.h"

namespace CORE {

constinit ProcessWide<WhiteLists> g_whiteLists;

PropertyBag operationBag(const corestrvec<wchar_t>& operations) {
    PropertyBag bag;
    for (const wstr& operation : operations) bag.add(operation, L"");
    return bag;
}

void setOperationWhiteList(const wchar_t* queue, const corestrvec<wchar_t>& operations) {
    const coresync lock{g_whiteLists->lock};
    if (operations.empty())
        g_whiteLists->byQueue.remove(queue, true);
    else
        g_whiteLists->byQueue.setBag(queue, operationBag(operations), false);
}

void setQueueWhiteListed(const wchar_t* queue, bool on) {
    const coresync lock{g_whiteLists->lock};
    if (on)
        g_whiteLists->byQueue.setBool(queue, true);
    else
        g_whiteLists->byQueue.remove(queue, true);
}

void getOperationWhiteList(const wchar_t* queue, PropertyBag& out) {
    const coresync lock{g_whiteLists->lock};
    out = g_whiteLists->byQueue.getBag(queue);
}

bool isOperationWhiteListed(const wchar_t* queue, const wchar_t* operation) {
    const coresync lock{g_whiteLists->lock};
    const PropertyBag& lists = g_whiteLists->byQueue;
    return lists.isBag(queue) ? lists.getBag(queue).contains(operation) : lists.contains(queue);
}

}  // namespace CORE
