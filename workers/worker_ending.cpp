// How a worker's items end early, and how the worker itself does.
#include <relaymesh/coreip.h>

#include <algorithm>

#include "workers/dispatch.h"
#include "workers/work_item_int.h"
#include "workers/worker.h"

namespace CORE {
namespace {

/// The innermost of the calling thread's visits, to whichever worker.
constinit thread_local const Worker::Visit* t_visit = nullptr;

/// Such a request is not tied to the channel that brought it on its last hop.
bool answersToAnotherMachine(const Message& request) {
    const wstr machine = machineInRoute(request.GetResponseQueue());
    return !machine.empty() && !coreIP::isLocalHost(machine);
}

}  // namespace

Worker::Visit::Visit(Worker& worker) : worker_{Ref<Worker>::share(&worker)}, outer_{std::exchange(t_visit, this)} {
    const coresync lock{worker.lock_};
    ++worker.visits_;
}

Worker::Visit::~Visit() {
    t_visit = outer_;
    Ref<coreref> extension;
    const coresync lock{worker_->lock_};
    --worker_->visits_;
    if (!worker_->closed) return;

    worker_->visitEnded_.notifyAll();
    if (worker_->visits_ == 0 && worker_->items.empty()) {
        worker_->extension_ = nullptr;
        extension = std::move(worker_->spec_.extension);
    }
}

std::vector<Ref<WorkItem>> Worker::collectItems(const std::function<bool(const WorkItemInt&)>& wanted) const {
    std::vector<Ref<WorkItem>> collected;
    const coresync lock{lock_};
    for (WorkItem* item : items) {
        if (!wanted || wanted(*item->get_pint())) collected.push_back(Ref<WorkItem>::share(item));
    }
    return collected;
}

bool Worker::CancelWorkerRequest(const wstr& id, MessageChannel* channel) {
    if (isSerial()) sendPool_->RemoveQueued(*this, id, channel);

    const Visit visit{*this};
    const std::vector<Ref<WorkItem>> serving = collectItems(
        [&](const WorkItemInt& item) { return item.request()->IsNamedBy(id, channel) && !item.isForwarded(); });
    for (const Ref<WorkItem>& item : serving) item->get_pint()->Abort(AbortReason::SenderGone);
    return !serving.empty();
}

void Worker::AbortChannelWorkItems(const MessageChannel& channel) {
    const Visit visit{*this};
    const std::vector<Ref<WorkItem>> serving = collectItems([&channel](const WorkItemInt& item) {
        return item.wantsResponse() && item.request()->GetChannel() == &channel;
    });
    for (const Ref<WorkItem>& item : serving) {
        WorkItemInt& privatePart = *item->get_pint();
        if (!answersToAnotherMachine(*privatePart.request())) privatePart.Abort(AbortReason::SenderGone);
    }
}

void Worker::close() {
    if (isSerial()) sendPool_->CloseQueue(*this, false);

    coresync lock{lock_};
    closed = true;
    std::deque<MessagePtr> unpolled = std::move(polledMessages_);
    polledMessages_.clear();
    lock.unlock();
    attachPoller(nullptr, nullptr);  // Waits for a notification under way, after which the poller may be destroyed.
    for (MessagePtr& message : unpolled) QueueDiscard(std::move(message));
}

bool Worker::onlyThisThreadIsLeft() const {
    std::vector<const WorkItem*> own;
    for (const Visit* visit = t_visit; visit; visit = visit->outer_) {
        if (visit->worker_ == this) own.push_back(visit->item);
    }
    const auto isOwn = [&own](const WorkItem* item) { return std::ranges::find(own, item) != own.end(); };
    return visits_ == own.size() && std::ranges::all_of(items, isOwn);
}

void Worker::ShutdownWorker() {
    // When this visit is the last to end, it is the one that releases the extension.
    const Visit visit{*this};
    close();
    for (const Ref<WorkItem>& item : collectItems()) item->get_pint()->Abort(AbortReason::WorkerStops);
    if (persistentData_) persistentData_->stop();

    const coresync lock{lock_};
    visitEnded_.wait(lock_, INFINITE, [this] { return onlyThisThreadIsLeft(); });
    state_ = WorkItem::ShutDown;
}

}  // namespace CORE
