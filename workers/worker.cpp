// A worker at work: its queues, its work items and its notifications.
#include "workers/worker.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/log.h>
#include <relaymesh/ndc.h>

#include "libs/common/runtime/fault_guard.h"
#include "messaging/handler/current_handler.h"
#include "messaging/message/cancel_watch.h"
#include "messaging/messaging_state.h"
#include "workers/dispatch.h"
#include "workers/hooks.h"
#include "workers/work_item_int.h"

namespace CORE {
namespace {

constexpr wchar_t kStateHandlerFailed[] = L"Worker: '%s' caused EXCEPTION in StateHandler";
constexpr wchar_t kVisibilityHandlerFailed[] = L"Worker: '%s' caused EXCEPTION in VisibilityHandler";

/// Runs the host's code for a message, and logs whatever ends it early.
template <class Call>
void guardHost(const wstr& workerName, Call call) {
    try {
        if (const std::optional<DWORD> fault = guardFaults(call))
            SysMessage(kWarn, L"Worker: '%s' caused SEH EXCEPTION 0x%x", workerName, *fault);
    } catch (const coreException& e) {
        SysMessage(kWarn, L"Worker: '%s' caused NT EXCEPTION %s", workerName, wstr{e});
    } catch (...) {
        SysMessage(kWarn, L"Worker: '%s' caused EXCEPTION", workerName);
    }
}

void deliverBroadcast(WorkItem& item, const PropertyBag& message) {
    wstr eventClass = message.get(kBroadcastEventClass, L"");
    wstr eventName = message.get(kBroadcastEventName, L"");
    PropertyBag data{message};
    data.remove(kBroadcastEventClass);
    data.remove(kBroadcastEventName);
    item.BroadcastMsg(eventClass, eventName, data);
}

}  // namespace

Worker::Worker(WorkerSpec spec)
    : spec_{std::move(spec)},
      extension_{spec_.extension.get()},
      state_{hasAny(kWorkerPaused) ? WorkItem::Paused : WorkItem::Running} {}

bool Worker::open() {
    if (hasAny(kWorkerPersistent)) {
        if (g_workerHooks.StartPersistentData) persistentData_ = g_workerHooks.StartPersistentData(*this);
        if (!persistentData_) return false;
    }
    if (isSerial()) {
        sendPool_ = g_messaging->sendPool.get();
        sendPool_->Attach(*this);
    }
    return true;
}

void Worker::enqueue(MessagePtr message) {
    // A cancel finds the request by its watch while it waits in the queue, and until its item is listed.
    if (message->IsRequest() && !message->cancelWatch) message->cancelWatch = std::make_unique<CancelWatch>(*message);
    if (isPolled()) return QueueWorkerMessage(std::move(message));
    if (isSerial())
        sendPool_->Post(*this, std::move(message));
    else
        enqueueForDispatch(std::move(message));
}

void Worker::QueueWorkerMessage(MessagePtr message) {
    coresync lock{lock_};
    if (closed) {
        lock.unlock();
        return QueueDiscard(std::move(message));
    }
    polledMessages_.push_back(std::move(message));
    if (polledMessages_.size() > 1) return;

    lock.lock(pollerLock_);
    // A copy, since the poller may detach itself meanwhile.
    if (const std::function<void()> notify = notifyPoller_) notify();
}

MessagePtr Worker::takePolledMessage() {
    const coresync lock{lock_};
    if (polledMessages_.empty()) return nullptr;
    MessagePtr oldest = std::move(polledMessages_.front());
    polledMessages_.pop_front();
    return oldest;
}

bool Worker::hasPolledMessage() const {
    const coresync lock{lock_};
    return !polledMessages_.empty();
}

void Worker::attachPoller(const void* poller, std::function<void()> notify) {
    const coresync lock{pollerLock_};
    poller_ = poller;
    notifyPoller_ = std::move(notify);
}

void Worker::detachPoller(const void* poller) {
    const coresync lock{pollerLock_};
    if (poller_ == poller) attachPoller(nullptr, nullptr);
}

void Worker::QueueHandler(MessagePtr message) {
    if (g_messaging->isShuttingDown()) return QueueDiscard(std::move(message));
    if (const Ref<MessageQueueShared> sendPool = g_messaging->sendPool.get()) ++sendPool->nonPooledDispatchCount;

    const CurrentHandlerScope handlerScope{isPolled() ? CurrentHandler::polled() : CurrentHandler::serial(this)};
    if (!passesFilters(message, message->GetTargetQueue(), this)) return;
    if (isPaused()) return message->AnswerWith(respType::QueuePaused);
    ProcessWorkerMessage(std::move(message));
}

void Worker::QueueDiscard(MessagePtr message) {
    message->AnswerWith(respType::ShuttingDown);
}

bool Worker::ProcessWorkerMessage(MessagePtr message, bool replay) {
    // Outlives the item, so that a shutdown of the worker waits for the item's destructor and its response.
    Visit visit{*this};
    coresync lock{lock_};

    // Asked under the lock: from here on a cancel or the end of the channel finds the item listed, and aborts it.
    if (message->GetChannel() && message->GetChannel()->IsClosing()) {
        if (message->IsRequest()) return true;
        message->LoseArrivalChannel();
    }
    if (const auto watch = std::move(message->cancelWatch); watch && watch->isCancelled()) return true;
    if (closed) {
        lock.unlock();
        message->AnswerWith(respType::NoQueueHandler);
        return !replay;
    }
    if (persistentData_ && !replay && message->kind != MessageKind::BroadcastDelivery) {
        lock.unlock();
        store(*message);
        return true;
    }

    Ref<WorkItem> item;
    guardHost(name(), [&] { item = makeItem(); });
    if (!item) {
        lock.unlock();
        SysMessage(kWarn, L"Worker: '%s' made no work item", name());
        message->AnswerWith(respType::Error);
        return !replay;
    }
    WorkItemInt& privatePart = *item->get_pint();
    privatePart.beginHandling(std::move(message));
    visit.item = item.get();
    lock.unlock();

    const std::optional<bool> handled = runItem(*item, *privatePart.request());
    privatePart.endHandling(handled);
    // A replayed message that makes its handler throw would do so for ever, so it counts as handled.
    return !replay || !handled || (*handled && !item->isAborted());
}

Ref<WorkItem> Worker::makeItem() {
    WorkItem* item = nullptr;
    if (spec_.factoryWithContext)
        item = spec_.factoryWithContext(spec_.context);
    else if (spec_.factory)
        item = spec_.factory();
    if (item) item->get_pint()->attach(*this);
    return Ref<WorkItem>::adopt(item);
}

std::optional<bool> Worker::runItem(WorkItem& item, Message& message) {
    std::optional<bool> handled;
    if (message.kind == MessageKind::BroadcastDelivery) {
        guardHost(name(), [&] { deliverBroadcast(item, message.bag); });
    } else {
        const InheritedContext sendersContext{message.diagnosticContext};
        PropertyBag& response = item.get_pint()->responseBag();
        guardHost(name(), [&] { handled = item.MessageHandler(message.hint, message.bag, response); });
    }
    return handled;
}

void Worker::store(Message& message) {
    // The file has no room for attachments, and Ok would promise a request that all of it is safe.
    const bool losesAttachment = message.HasAttachment();
    const bool stored = !(losesAttachment && message.IsRequest()) && persistentData_->add(message);
    if (stored && losesAttachment)
        SysMessage(kWarn, L"Worker: '%s' stored a post with hint %s without its attachment", name(), message.hint);

    if (stored) {
        message.AnswerWith(respType::Ok);
    } else if (message.IsRequest()) {
        PropertyBag failure;
        failure.setError(L"Persistent file write failure");
        message.Respond(respType::Error, &failure);
    }
    wakeReplay();
}

void Worker::wakeReplay() {
    if (persistentData_ && !isPaused()) persistentData_->wake();
}

bool Worker::setPaused(bool paused) {
    WorkItem::State present = state_;
    do {
        if (present == WorkItem::ShutDown || (present == WorkItem::Paused) == paused) return false;
    } while (!state_.compare_exchange_weak(present, paused ? WorkItem::Paused : WorkItem::Resumed));
    return true;
}

void Worker::CallWorkerHandler(const wchar_t* failureFormat, const std::function<void(WorkItem&)>& call) {
    const Visit visit{*this};
    Ref<WorkItem> item;
    const coresync lock{lock_};
    if (closed) return;
    const bool returned = runGuarded([&] {
        item = makeItem();
        if (item) call(*item);
    });
    if (!returned) SysMessage(kWarn, failureFormat, name());
}

void Worker::NotifyWorkerState() {
    if (hasAny(kWorkerNoStateNotifications)) return;
    // The state is read under the lock, so that of two notifications the later never tells the older state.
    CallWorkerHandler(kStateHandlerFailed, [this](WorkItem& item) { item.StateHandler(state_); });
    wakeReplay();
}

void Worker::notifyInstalled() {
    // The worker stays paused meanwhile: it is installed, and a message must not slip in between the two.
    if (isPaused() && !hasAny(kWorkerNoStateNotifications))
        CallWorkerHandler(kStateHandlerFailed, [](WorkItem& item) { item.StateHandler(WorkItem::Running); });
    NotifyWorkerState();
}

void Worker::NotifyWorkerVisibility() {
    if (visibilityHandlerActive && !owningChannel())
        CallWorkerHandler(kVisibilityHandlerFailed, [](WorkItem& item) { item.VisibilityHandler(); });
}

}  // namespace CORE
