// The private part of a handler, as responses see it: matching them to waits, and handing results to those who wait.
#include <relaymesh/log.h>

#include <algorithm>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/runtime/module_lifetime.h"
#include "messaging/channel/message_channel.h"
#include "messaging/handler/current_handler.h"
#include "messaging/handler/handler_queue.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/handler/wait_event_pool.h"
#include "messaging/messaging_state.h"

namespace CORE {
namespace {

/// Once one response of a request has been queued, all later ones follow it: none may overtake.
bool mayHandleInPlace(const MessageWait& wait, const Message& response) {
    if (wait.responseQueued) return false;
    if (wait.creatorThread == GetCurrentThreadId()) return true;
    return response.kind == MessageKind::Response && (wait.synchronous || CurrentHandler::get());
}

/// Only the peer that was asked may answer. The desktop client is excused from that.
bool cameByWrongChannel(const MessageWait& wait, const Message& response) {
    const MessageChannel* arrival = response.GetChannel();
    return wait.channel && arrival && wait.channel != arrival && !g_messaging->programName().equalsi(L"qvcl");
}

/// True when the event was set.
bool waitUnlocked(coresync& lock, HANDLE event, WaitLimit limit) {
    if (mustNotWait()) return true;
    const HANDLE handles[] = {event, limit.abortHandle};
    lock.unlock();
    const DWORD result = WaitForMultipleObjects(limit.abortHandle ? 2 : 1, handles, FALSE, limit.timeoutMs);
    lock.lock();
    return result == WAIT_OBJECT_0;
}

/// Setting an event is a kernel call, which the many threads that share a handler must not queue behind. So a completer
/// sets it after the handler's lock, and a waiter that gave up in between waits for that before it lets go of the
/// event: a pooled event must not be set for a request that has already ended.
void signal(MessageWait& wait) {
    SetEvent(wait.signalledEvent);
    wait.signalling = false;
    WakeByAddressAll(&wait.signalling);
}

void awaitSignal(MessageWait& wait) {
    if (mustNotWait()) return;
    for (bool busy = true; (busy = wait.signalling);) WaitOnAddress(&wait.signalling, &busy, sizeof busy, INFINITE);
}

void moveBinary(MessageWait& wait, MsgBinary* to) {
    if (!to) return;
    to->clear();
    if (wait.binary) to->take(*wait.binary);
}

}  // namespace

void InvokeFinalCallback(const ResponseCallbacks& callbacks, wstr id, respType result, Message* response) {
    if (!callbacks.onFinal) return;
    const bool returned = runGuarded([&] {
        if (response)
            return callbacks.onFinal(callbacks.context, id, result, response->bag, response->attachment.get());
        PropertyBag empty;
        callbacks.onFinal(callbacks.context, id, result, empty, nullptr);
    });
    if (!returned && !g_messaging->isShuttingDown()) SysMessage(kInfo, L"EXCEPTION in AsyncFinalResponseCallback");
}

void MessageHandlerInt::routeToWait(MessagePtr response) {
    coresync lock{lock_};
    MessageWait* wait = findOpenWait(response->correlationId);
    if (!wait) return;
    const Ref<handlerQueue> queue = queueFor(wait->synchronous);
    const bool inPlace = mayHandleInPlace(*wait, *response);
    wait->responseQueued = !inPlace;
    lock.unlock();

    if (inPlace) {
        queue->QueueHandler(std::move(response));
    } else if (const auto pool = g_messaging->sendPool.get()) {
        pool->Post(*queue, std::move(response));
    }
}

void MessageHandlerInt::ResponseHandler(Message& response) {
    coresync lock{lock_};
    const auto wait = Ref<MessageWait>::share(findOpenWait(response.correlationId));
    if (!wait) return;
    if (cameByWrongChannel(*wait, response)) {
        lock.unlock();
        SysMessage(kInfo, L"ResponseHandler: RESPONSE RECEIVED FROM THE WRONG CHANNEL IS NOT ALLOWED");
    } else if (response.kind == MessageKind::ResponseFragment) {
        deliverFragment(lock, *wait, response);
    } else if (response.kind == MessageKind::Response) {
        deliverFinal(lock, *wait, response);
    }
}

void MessageHandlerInt::deliverFragment(coresync& lock, MessageWait& wait, Message& fragment) {
    const ResponseCallbacks& callbacks = wait.callbacks;
    if (!callbacks.onFragment || wait.cancelled) return;

    wait.fragmentThreads.push_back(GetCurrentThreadId());
    lock.unlock();
    const bool returned = runGuarded([&] {
        callbacks.onFragment(callbacks.context, fragment.correlationId, fragment.bag, fragment.attachment.get());
    });
    if (!returned) SysMessage(kInfo, L"EXCEPTION in ResponseFragmentCallback");
    lock.lock();
    wait.fragmentThreads.erase(std::ranges::find(wait.fragmentThreads, GetCurrentThreadId()));
    fragmentDelivered_.notifyAll();
}

void MessageHandlerInt::deliverFinal(coresync& lock, MessageWait& wait, Message& response) {
    // The cancel has thrown fragments away, so the worker's own result would no longer be true.
    if (wait.cancelled) response.ReduceTo(respType::Cancelled);

    if (wait.callbacks.onFinal) {
        RemoveWait(wait);
        awaitFragmentCallbacks(wait);
        lock.unlock();
        return InvokeFinalCallback(wait.callbacks, wait.id, response.GetRespType(), &response);
    }
    if (response.HasAttachment()) {
        const bool outlastsMessage = response.attachment->owned || response.SetAttachment(*response.attachment, false);
        if (!outlastsMessage) response.ReduceTo(respType::SizeTooBig);
        wait.binary = std::move(response.attachment);
    }
    wait.response.attach(response.bag);
    if (!complete(wait, response.GetRespType())) return;
    lock.unlock();
    signal(wait);
}

/// One signal reports one request, so the others that the thread was waiting for let go of the event. True when the
/// caller is to signal the wait once it has left the lock.
bool MessageHandlerInt::complete(MessageWait& wait, respType result) {
    wait.completed = true;
    wait.result = result;
    if (!wait.event) return false;
    wait.signalledEvent = std::exchange(wait.event, nullptr);
    if (!wait.synchronous) withdrawEvent(wait.signalledEvent);
    wait.signalling = true;
    return true;
}

void MessageHandlerInt::withdrawEvent(HANDLE event) {
    for (const auto& wait : waits_) {
        if (wait->event == event) wait->event = nullptr;
    }
}

/// Whoever learns a result may destroy the callbacks' context, so no other thread may still be using it.
void MessageHandlerInt::awaitFragmentCallbacks(const MessageWait& wait) {
    const auto isThisThread = [](DWORD thread) { return thread == GetCurrentThreadId(); };
    fragmentDelivered_.wait(lock_, INFINITE, [&] { return std::ranges::all_of(wait.fragmentThreads, isThisThread); });
}

void MessageHandlerInt::FailChannelWaits(const MessageChannel& channel) {
    endWaits([&](const MessageWait& wait) { return wait.channel == &channel; }, respType::ShuttingDown);
}

/// A result that has a callback to run, or queued responses to follow, goes through the wait's own queue.
void MessageHandlerInt::endWaits(const WaitTest& isEnding, respType result) {
    std::vector<std::pair<Ref<handlerQueue>, MessagePtr>> toQueue;
    Waits toSignal;
    coresync lock{lock_};
    toSignal.reserve(waits_.size());  // a wait that complete() marked as signalling must reach signal()
    for (const auto& wait : waits_) {
        if (wait->completed || !isEnding(*wait)) continue;
        if (!wait->callbacks.onFinal && !wait->responseQueued) {
            if (complete(*wait, result)) toSignal.push_back(wait);
            continue;
        }
        auto response = std::make_unique<Message>(MessageKind::Response);
        response->correlationId = wait->id;
        response->SetRespType(result);
        wait->responseQueued = true;
        toQueue.emplace_back(queueFor(wait->synchronous), std::move(response));
    }
    lock.unlock();

    for (const auto& wait : toSignal) signal(*wait);
    const auto pool = g_messaging->sendPool.get();
    if (!pool) return;
    for (auto& [queue, response] : toQueue) pool->PostWithoutWaiting(*queue, std::move(response));
}

auto MessageHandlerInt::waitsWhere(const WaitTest& matches) const -> Waits {
    Waits found;
    std::ranges::copy_if(waits_, std::back_inserter(found), [&](const auto& wait) { return matches(*wait); });
    return found;
}

void MessageHandlerInt::awaitResult(MessageWait& wait, HANDLE event, WaitLimit limit, ResultPlace place) {
    const auto isRefused = [&] { return wait.abandoned || isRefusing(); };

    coresync lock{lock_};
    bool signalled = true;
    if (!wait.completed && !isRefused()) {
        wait.event = event;
        signalled = waitUnlocked(lock, event, limit);
        wait.event = nullptr;
    }
    const bool refused = isRefused();
    RemoveWait(wait);
    awaitFragmentCallbacks(wait);
    lock.unlock();
    // Shutdown and a closing handler set the event too, and the answer's own signal may still be to come.
    if (!signalled || refused) awaitSignal(wait);

    if (refused) {
        place.result = respType::Error;
    } else if (wait.completed) {
        place.result = wait.result;
        place.response.attach(wait.response);
        moveBinary(wait, place.binary);
    } else {
        place.result = respType::Timeout;
        SendCancel(wait);
    }
}

void* MessageHandlerInt::collect(const void* handle, WaitLimit limit, ResultPlace place) {
    if (isRefusing()) return nullptr;
    place.response.clear();
    const auto isWanted = [handle](const Ref<MessageWait>& wait) {
        return wait->isCollectable() && (!handle || wait.get() == handle);
    };

    WaitEvent event;
    coresync lock{lock_};
    auto ended = std::ranges::find_if(waits_, [&](const auto& wait) { return isWanted(wait) && wait->completed; });
    if (ended != waits_.end()) return TakeWaitResult(lock, *ended, place);
    if (std::ranges::none_of(waits_, isWanted)) return nullptr;

    event.reset(AcquireWaitEvent());
    if (!event) {
        lock.unlock();
        SysMessage(kError, handle ? L"Could not CreateEvent for WaitAsync" : L"Could not CreateEvent for WaitAsyncAll");
        return nullptr;
    }
    Waits given;  // held here, as a closing handler may drop them from its list meanwhile
    for (const auto& wait : waits_) {
        if (!isWanted(wait)) continue;
        wait->event = event.get();
        given.push_back(wait);
    }
    const bool signalled = waitUnlocked(lock, event.get(), limit);
    withdrawEvent(event.get());
    if (!signalled || isRefusing()) {
        lock.unlock();
        for (const auto& wait : given) awaitSignal(*wait);
        lock.lock();
    }
    if (isRefusing()) return nullptr;  // whether or not a stopping worker has answered meanwhile

    ended = std::ranges::find_if(waits_, [&](const auto& wait) { return wait->signalledEvent == event.get(); });
    return ended != waits_.end() ? TakeWaitResult(lock, *ended, place) : nullptr;
}

void* MessageHandlerInt::TakeWaitResult(coresync& lock, Ref<MessageWait> wait, ResultPlace place) {
    RemoveWait(*wait);
    awaitFragmentCallbacks(*wait);
    lock.unlock();

    place.result = wait->result;
    place.response = wait->response;
    moveBinary(*wait, place.binary);
    return wait.get();
}

unsigned long MessageHandlerInt::collectableCount() {
    if (isRefusing()) return 0;
    const coresync lock{lock_};
    return static_cast<unsigned long>(std::ranges::count_if(waits_, &MessageWait::isCollectable));
}

}  // namespace CORE
