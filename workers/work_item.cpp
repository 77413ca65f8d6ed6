// What a work item can do with its request and its worker.
#include <relaymesh/work_item.h>

#include "messaging/messaging_state.h"
#include "workers/work_item_int.h"

namespace CORE {

WorkItem::WorkItem() : pint_{new WorkItemInt{*this}} {}

WorkItem::~WorkItem() {
    delete pint_;
}

long WorkItem::AddRef() {
    return addRefTo(references_);
}

long WorkItem::Release() {
    return releaseFrom(references_);
}

bool WorkItem::MessageHandler(wstr& /*hint*/, PropertyBag& /*request*/, PropertyBag& /*response*/) {
    return false;
}

void WorkItem::BroadcastMsg(wstr& /*eventClass*/, wstr& /*eventName*/, PropertyBag& /*bag*/) {
    pint_->worker().broadcastEnabled = false;
}

bool WorkItem::EvalItem(WorkItem* /*self*/, WorkItem* /*candidate*/) {
    return false;
}

void WorkItem::StateHandler(int /*state*/) {}

void WorkItem::AbortHandler() {}

void WorkItem::VisibilityHandler() {}

bool WorkItem::SendResponseFragment(PropertyBag& bag, MsgBinary* binary, bool take) {
    if (!pint_->canRespond()) return false;
    pint_->request()->Respond(Ok, &bag, false, binary, &take);
    return true;
}

bool WorkItem::SendProgress(const wchar_t* text) {
    PropertyBag fragment;
    fragment.set(L"Progress", text);
    return SendResponseFragment(fragment);
}

void WorkItem::SetBinaryResponseData(MsgBinary& data, bool take) {
    pint_->SetResponseBinary(data, take);
}

void WorkItem::GetBinaryRequestData(MsgBinary& out, bool take) {
    const Message* request = pint_->request();
    if (!request || !request->HasAttachment())
        out.clear();
    else if (take)
        takeBytes(out, *request->attachment);
    else
        out.set(request->attachment->data, request->attachment->size, false);
}

bool WorkItem::KeepWorkItem() {
    return pint_->keep();
}

void WorkItem::StopKeepWorkItem(bool success, PropertyBag* response) {
    pint_->stopKeeping(success, response);
}

void WorkItem::ForwardMessage(const wchar_t* queue, MessageChannel* channel, const wchar_t* hint, PropertyBag* bag) {
    const Message* request = pint_->request();
    if (!request) return;

    auto copy = std::make_unique<Message>(*request);
    copy->queue = queue;
    if (request->IsRequest()) copy->queue << L',' << request->GetResponseQueue();
    copy->SetSendChannel(channel);
    if (hint) copy->hint = hint;
    const bool fits = !bag || copy->CopyBag(*bag);

    pint_->markForwarded();
    if (fits)
        RouteMessage(std::move(copy));
    else
        copy->AnswerWith(SizeTooBig);
}

bool WorkItem::wantResponse() const {
    return pint_->wantsResponse();
}

bool WorkItem::isAborted() const {
    return pint_->isAborted();
}

void WorkItem::AcceptingCancel(bool on) {
    pint_->acceptCancel(on);
}

wstr WorkItem::getRequestDetails(wstr** hint, PropertyBag** bag) {
    Message* request = pint_->request();
    if (!request) return {};
    if (hint) *hint = &request->hint;
    if (bag) *bag = &request->bag;
    return request->GetDestinationQueue();
}

wstr WorkItem::GetMessageId() const {
    const Message* request = pint_->request();
    return request ? request->id : wstr{};
}

WorkItem* WorkItem::EnumItems() {
    const Worker& worker = pint_->worker();
    const coresync lock{worker.lock()};
    // A copy, since the test may stop the very item that it is shown.
    for (const Ref<WorkItem>& candidate : worker.collectItems()) {
        if (candidate != this && EvalItem(this, candidate.get())) return candidate.get();
    }
    return nullptr;
}

wstr WorkItem::GetServiceName() const {
    return pint_->worker().name();
}

WorkItem::State WorkItem::GetState() const {
    return pint_->worker().state();
}

WorkItem::Visibility WorkItem::GetVisibility() const {
    return pint_->worker().visibility;
}

void WorkItem::SetVisibility(Visibility visibility) {
    pint_->worker().visibility = visibility;
}

void WorkItem::ActivateVisibilityHandler(bool on) {
    pint_->worker().visibilityHandlerActive = on;
}

corecritsec* WorkItem::GetWorkerSync() const {
    return &pint_->worker().lock();
}

coreref* WorkItem::GetExtensionData() const {
    return pint_->worker().extension();
}

}  // namespace CORE
