/*
 * Turns the framework's virtual calls on a work item into calls of the host's C callbacks. The
 * items store no callbacks: each call looks them up in the extension data of the item's worker, so
 * all items of a worker share one set. For a request the plain form wins over the one with a
 * context, while broadcasts and aborts call both forms if both are set.
 */
#include "workers/flat/worker_extension.h"

#include <relaymesh/log.h>

#include "workers/flat/poll_mode.h"

namespace CORE {
namespace {

class MyWorkItem final : public WorkItem {
    const WorkerCallbacks& callbacks() const { return WorkerExtension::of(*this).callbacks; }

    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override {
        MsgBinary attachment;
        GetBinaryRequestData(attachment, /*take=*/false);

        const WorkerCallbacks& host = callbacks();
        MsgBinary reply;  // Owns whatever the callback hands back.
        void* replyData = nullptr;
        size_t replySize = 0;
        // The plain form has no way to say who keeps the reply, so its block is always taken over.
        // The extended form starts from 0 and decides through `take`.
        int take = host.request != nullptr;
        int succeeded = 0;
        if (host.request) {
            succeeded = host.request(this, hint.c_str(), &request, attachment.data, attachment.size, &response,
                                     &replyData, &replySize);
        } else if (host.requestEx) {
            succeeded = host.requestEx(host.context, this, hint.c_str(), &request, attachment.data, attachment.size,
                                       &response, &replyData, &replySize, &take);
        }
        reply.data = static_cast<uint8_t*>(replyData);
        // A size without data counts as 0, so the reply is then empty and not sent.
        reply.size = replyData ? replySize : 0;

        // Bytes from a callback that reports failure are not sent.
        if (succeeded && !reply.empty()) SetBinaryResponseData(reply, take != 0);
        return succeeded != 0;
    }

    void BroadcastMsg(wstr& eventClass, wstr& eventName, PropertyBag& bag) override {
        const WorkerCallbacks& host = callbacks();
        if (host.broadcast) host.broadcast(this, eventClass.c_str(), eventName.c_str(), &bag);
        if (host.broadcastEx) host.broadcastEx(host.context, this, eventClass.c_str(), eventName.c_str(), &bag);
    }

    void AbortHandler() override {
        SysMessage(kTrace, L"%s: Item was aborted.", L"MyWorkItem::AbortHandler");
        const WorkerCallbacks host = callbacks();  // A copy: ending the request may be the end of the extension.
        if (host.abort) host.abort(this);
        if (host.abortEx) host.abortEx(host.context, this);
    }
};

}  // namespace

void WorkerExtension::notif() {
    notifyPoller(wstr{name});  // A copy: the callback may remove the worker.
}

WorkItem* MyWorkItemFactory() {
    return new MyWorkItem;
}

}  // namespace CORE
