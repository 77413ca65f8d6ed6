#include "messaging/messaging_state.h"

#include <algorithm>

#include "messaging/channel/message_channel.h"
#include "messaging/handler/response_routing.h"
#include "messaging/hooks.h"

namespace CORE {

constinit ProcessWide<MessagingState> g_messaging;
constinit std::atomic<bool> ShutdownComplete = false;
constinit std::atomic<bool> LeakAtExit = false;

MessagingState::MessagingState()
    : language{GetUserDefaultUILanguage()},
      processTag{MessageHandler::GenerateId()},
      shutdownEvent_{CreateEventW(nullptr, TRUE, FALSE, nullptr)} {
    if (!shutdownEvent_) throw coreException(L"Cannot create shutdown event");
}

MessagingState::~MessagingState() = default;

wstr MessagingState::programName() {
    const coresync lock{nameLock_};
    if (programName_.empty()) programName_ = GetExeBaseName();
    return programName_;
}

void MessagingState::setProgramName(const wstr& name) {
    const coresync lock{nameLock_};
    programName_ = name;
}

void MessagingState::beginShutdown() {
    const coresync lock{waitListLock_};
    shuttingDown_ = true;
    SetEvent(shutdownEvent_.get());
    for (HANDLE event : waitList_) SetEvent(event);
}

void MessagingState::clearShutdown() {
    const coresync lock{waitListLock_};
    ResetEvent(shutdownEvent_.get());
    shuttingDown_ = false;
}

void MessagingState::RegisterShutdownEvent(HANDLE event) {
    const coresync lock{waitListLock_};
    if (shuttingDown_) {
        SetEvent(event);
    } else {
        waitList_.push_back(event);
    }
}

void MessagingState::UnregisterShutdownEvent(HANDLE event) {
    const coresync lock{waitListLock_};
    if (const auto entry = std::ranges::find(waitList_, event); entry != waitList_.end()) waitList_.erase(entry);
}

DWORD MessagingState::WaitForObjectOrShutdown(HANDLE object, DWORD ms) const {
    const HANDLE objects[] = {object, shutdownEvent_.get()};
    return WaitForMultipleObjects(std::size(objects), objects, FALSE, ms);
}

Ref<MessageQueueShared> MessagingState::ensureSendPool(unsigned numThreads, unsigned queueThreshold) {
    const coresync lock{mainLock};
    if (shuttingDown_) return nullptr;
    if (!sendPool.get()) {
        sendPool.exchange(makeRef<MessageQueueShared>(MessageQueueShared::kThreadName, numThreads, queueThreshold));
    }
    return sendPool.get();
}

Ref<MessageChannel> MessagingState::getSessionChannel() {
    const coresync lock{channelListLock};
    return sessionChannel;
}

bool SkipCleanupAtExit() {
    if (!ShutdownComplete) LeakAtExit = true;
    return LeakAtExit;
}

void RouteMessage(MessagePtr message) {
    if (message->IsResponse()) return RouteResponseMessage(std::move(message));
    if (RouteRequestHook) return RouteRequestHook(std::move(message));
    message->AnswerWith(respType::NoQueueHandler);
}

}  // namespace CORE
