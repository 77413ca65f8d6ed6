/// `MessageWait`: one request that a handler has sent and not yet seen the end of.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/message.h>

#include <atomic>
#include <vector>

namespace CORE {

struct ResponseCallbacks {
    MessageHandler::FinalCallback onFinal = nullptr;
    MessageHandler::FragmentCallback onFragment = nullptr;
    void* context = nullptr;
};

/// The lock of its handler guards all that is not constant.
struct MessageWait final : coreref {
    MessageWait(const Message& request, const ResponseCallbacks& responseCallbacks);
    ~MessageWait() override;

    /// Whether `WaitAsync` may take it: nobody else is going to get its result.
    bool isCollectable() const { return !synchronous && !callbacks.onFinal && !event && !signalledEvent; }

    const DWORD creatorThread = GetCurrentThreadId();
    const bool synchronous;
    const ResponseCallbacks callbacks;
    const wstr id;

    Ref<MessageChannel> channel;  ///< by which the request left, if known, and by which its responses must arrive
    wstr routePrefix;             ///< the routes that the request still had before it; its cancel takes them too

    bool responseQueued = false;         ///< later responses must follow through the queue, to stay in order
    std::vector<DWORD> fragmentThreads;  ///< those that are in the fragment callback now

    bool cancelled = false;  ///< by `CancelMsg`: no fragment is delivered any more, and the result is `Cancelled`
    bool abandoned = false;  ///< its handler has closed
    bool completed = false;
    respType result = respType::Error;
    PropertyBag response;
    std::unique_ptr<MsgBinary> binary;

    HANDLE event = nullptr;           ///< on which a thread waits for it
    HANDLE signalledEvent = nullptr;  ///< that event, once it was set because this request completed
    std::atomic<bool> signalling =
        false;  ///< Its completer sets `signalledEvent` after leaving the lock, and then clears this.
};

}  // namespace CORE
