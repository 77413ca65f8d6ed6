#include "workers/work_item_int.h"

#include <relaymesh/log.h>

#include <utility>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/strings/failures.h"
#include "workers/framework.h"

namespace CORE {
namespace {

constexpr wchar_t kStopKeepWorkItem[] = L"CORE::WorkItem::StopKeepWorkItem";

void copyBytes(MsgBinary& target, const MsgBinary& source) {
    if (!target.set(source.data, source.size, true, true, source.wipe)) throwOutOfMemory();
}

}  // namespace

void takeBytes(MsgBinary& target, MsgBinary& source) {
    if (source.owned) {
        target.take(source);
        target.wipe |= source.wipe;
    } else {
        copyBytes(target, source);
        source.clear();
    }
}

WorkItemInt::~WorkItemInt() {
    MessageHandlerInt& handler = *owner_.get_pinth();
    handler.Close();
    handler.setOwner(nullptr);
    if (result_ && !forwarded_) respond();
}

void WorkItemInt::respond() {
    const bool sent = runGuarded([this] {
        request_->Respond(*result_, finalBag_ ? finalBag_.get() : &responseBag_, true, responseBinary_.release());
    });
    if (!sent) SysMessage(kError, L"Worker: '%s' could not send its response", worker_->name());
}

void WorkItemInt::attach(Worker& worker) {
    worker_ = Ref<Worker>::share(&worker);
    owner_.get_pinth()->setOwner(this);
}

void WorkItemInt::beginHandling(MessagePtr request) {
    request_ = std::move(request);
    // What the item sends on carries the identity of the request's sender, also of a post that lost its channel.
    if (MessageChannel* channel = request_->GetSenderChannel()) owner_.get_pinth()->setRequestChannel(channel);
    if (request_->IsRequest()) result_ = respType::Error;
    handling_ = true;
    addToWorker();
}

void WorkItemInt::endHandling(std::optional<bool> handled) {
    const coresync lock{worker_->lock()};
    // Once kept, the answer is for `stopKeeping` to give, even if that has come first.
    if (handled && result_ && !everKept_) result_ = *handled ? respType::Ok : resultOfRefusal();
    handling_ = false;
    if (!kept_) RemoveFromWorker();
}

respType WorkItemInt::resultOfRefusal() const {
    if (framework().paused) return respType::QueuePaused;
    if (g_messaging->isShuttingDown()) return respType::ShuttingDown;
    return isAborted() ? respType::Cancelled : respType::Error;
}

void WorkItemInt::addToWorker() {
    if (!listing_) listing_ = worker_->items.insert(worker_->items.end(), &owner_);
}

void WorkItemInt::RemoveFromWorker() {
    if (listing_) worker_->items.erase(*listing_);
    listing_.reset();
}

bool WorkItemInt::keep() {
    if (!request_) return false;
    const coresync lock{worker_->lock()};
    // A closed worker has already gone through its items, and would wait for this one without having aborted it.
    if (isAborted() || (worker_->closed && !listing_)) return false;
    acceptingCancel_ = true;
    if (kept_) return true;

    kept_ = everKept_ = true;
    addToWorker();
    result_.reset();
    owner_.AddRef();
    return true;
}

std::optional<respType> WorkItemInt::resultOfStop(bool success) const {
    if (!wantsResponse() || forwarded_) return std::nullopt;
    if (success && canRespond()) return respType::Ok;
    if (isAborted() && abortReason_ == AbortReason::WorkerStops) return respType::ShuttingDown;
    if (canRespond()) return respType::Error;
    return std::nullopt;
}

void WorkItemInt::stopKeeping(bool success, const PropertyBag* response) {
    // Declared first, so that a stopping worker waits until the item is gone and its response has left.
    const Worker::Visit visit{*worker_};
    Ref<WorkItem> keptReference;
    {
        const coresync lock{worker_->lock()};
        acceptingCancel_ = false;
        if (kept_) {
            if (response && canRespond()) finalBag_ = std::make_unique<PropertyBag>(*response);
            result_ = resultOfStop(success);
            kept_ = false;
            if (!handling_) RemoveFromWorker();
            keptReference = Ref<WorkItem>::adopt(&owner_);
        }
    }

    if (!keptReference) return SysMessage(kTrace, L"%s: Ignoring request to stop unkept work item.", kStopKeepWorkItem);
    SysMessage(kTrace, L"%s: Stopping kept work item (response=%s) (workItem 0x%p, channel 0x%p).", kStopKeepWorkItem,
               result_ ? L"yes" : L"no", &owner_, owner_.GetChannel());
}

void WorkItemInt::Abort(AbortReason reason) {
    Worker::Visit visit{*worker_};
    visit.item = &owner_;

    // One decision under the lock: an item that is being kept just now either is told, or is refused.
    coresync lock{worker_->lock()};
    if (isAborted()) return;
    const bool tell = acceptingCancel_;
    abortHandlerCalled_ = tell;
    abortReason_ = reason;
    abortPhase_ = tell ? AbortPhase::InAbortHandler : AbortPhase::Done;
    lock.unlock();

    owner_.get_pinth()->Close();
    if (!tell) return;
    callAbortHandler();
    lock.lock();
    abortPhase_ = AbortPhase::Done;
}

void WorkItemInt::acceptCancel(bool on) {
    coresync lock{worker_->lock()};
    acceptingCancel_ = on;
    // Once per abort, however often the item says it accepts a cancel afterwards.
    const bool missedAbort = on && abortPhase_ == AbortPhase::Done && !std::exchange(abortHandlerCalled_, true);
    lock.unlock();
    if (missedAbort) callAbortHandler();
}

void WorkItemInt::callAbortHandler() {
    // The handler may stop a kept item, and with it give up the only other reference.
    const auto alive = Ref<WorkItem>::share(&owner_);
    if (!runGuarded([this] { owner_.AbortHandler(); }))
        SysMessage(kWarn, L"Worker: '%s' caused EXCEPTION in AbortHandler", worker_->name());
}

bool WorkItemInt::liesInPacketBuffer(const MsgBinary& data) const {
    if (data.owned || !request_ || !request_->packetBuffer) return false;
    const MsgBinary& packet = *request_->packetBuffer;
    const uintptr_t offset = reinterpret_cast<uintptr_t>(data.data) - reinterpret_cast<uintptr_t>(packet.data);
    return offset <= packet.size && data.size <= packet.size - offset;
}

void WorkItemInt::SetResponseBinary(MsgBinary& data, bool take) {
    if (data.empty()) return responseBinary_.reset();
    auto binary = std::make_unique<MsgBinary>();
    if (!take)
        copyBytes(*binary, data);
    else if (liesInPacketBuffer(data))
        binary->take(data);  // Still borrowed: the response takes the packet over from the request.
    else
        takeBytes(*binary, data);
    responseBinary_ = std::move(binary);
}

}  // namespace CORE
