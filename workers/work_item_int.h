/// The private part of a work item: its request, the answer that it owes, and how keeping and aborting bear on that.
#pragma once

#include <relaymesh/message.h>
#include <relaymesh/ref.h>
#include <relaymesh/work_item.h>

#include <atomic>
#include <list>
#include <memory>
#include <optional>

#include "messaging/handler/message_handler_int.h"
#include "workers/worker.h"

namespace CORE {

enum class AbortReason {
    SenderGone,  ///< It cancelled, or its channel ended: nobody waits for an answer.
    WorkerStops,
};

/// An item is listed in its worker while its handler runs or it is kept, and each of the two holds a reference on it.
class WorkItemInt final : public HandlerOwner {
public:
    explicit WorkItemInt(WorkItem& owner) : owner_{owner} {}
    WorkItemInt(const WorkItemInt&) = delete;
    WorkItemInt& operator=(const WorkItemInt&) = delete;

    /// Sends the final response, if one is due.
    ~WorkItemInt();

    // ---- The worker's side. The first two are called under its lock ----

    void attach(Worker& worker);
    void beginHandling(MessagePtr request);

    /// `handled` is what the handler returned; nothing when it did not return.
    void endHandling(std::optional<bool> handled);

    /// Only the first call does anything. The caller holds a reference on the item, and not the worker's lock.
    void Abort(AbortReason reason);

    // ---- The item's side ----

    bool keep();
    void stopKeeping(bool success, const PropertyBag* response);
    void acceptCancel(bool on);
    void SetResponseBinary(MsgBinary& data, bool take);

    /// Another queue will answer in this item's place.
    void markForwarded() { forwarded_ = true; }
    [[nodiscard]] bool isForwarded() const { return forwarded_; }

    [[nodiscard]] bool isAborted() const { return abortPhase_ != AbortPhase::None; }

    /// Whether there is a request whose sender may still be sent a fragment.
    [[nodiscard]] bool canRespond() const { return wantsResponse() && abortPhase_ != AbortPhase::Done; }
    [[nodiscard]] bool wantsResponse() const { return request_ && request_->IsRequest(); }

    /// Null in an item that only carries a notification.
    [[nodiscard]] Message* request() const { return request_.get(); }

    /// The channel whose peer sent the request, the regular one for a direct channel; null for a sender in this
    /// process. Unlike `WorkItem::GetChannel`, it still names the peer of a post that lost its closing channel.
    [[nodiscard]] MessageChannel* senderChannel() const {
        if (!request_) return nullptr;
        return request_->GetOriginChannel() ? request_->GetOriginChannel() : request_->GetSenderChannel();
    }
    [[nodiscard]] PropertyBag& responseBag() { return responseBag_; }
    [[nodiscard]] Worker& worker() const { return *worker_; }

    wstr workerName() const override { return worker_->name(); }
    const Message* servedRequest() const override { return request(); }

private:
    enum class AbortPhase { None, InAbortHandler, Done };

    [[nodiscard]] respType resultOfRefusal() const;
    [[nodiscard]] std::optional<respType> resultOfStop(bool success) const;
    [[nodiscard]] bool liesInPacketBuffer(const MsgBinary& data) const;
    void callAbortHandler();
    void addToWorker();
    void RemoveFromWorker();
    void respond();

    WorkItem& owner_;
    Ref<Worker> worker_;
    MessagePtr request_;
    PropertyBag responseBag_;
    std::unique_ptr<MsgBinary> responseBinary_;
    std::atomic<bool> forwarded_{};

    // Changed under the worker's lock.
    std::optional<respType> result_;  ///< Of the final response; nothing while none is due.
    /// What `stopKeeping` was given. The handler may still be writing to `responseBag_` at that moment.
    std::unique_ptr<PropertyBag> finalBag_;
    std::optional<std::list<WorkItem*>::iterator> listing_;
    bool handling_ = false;
    bool kept_ = false;
    bool everKept_ = false;
    bool acceptingCancel_ = false;
    bool abortHandlerCalled_ = false;
    std::atomic<AbortPhase> abortPhase_{AbortPhase::None};
    AbortReason abortReason_ = AbortReason::SenderGone;
};

/// Gives `target` bytes of its own and leaves `source` empty: they are moved if it owns them, and copied if not.
void takeBytes(MsgBinary& target, MsgBinary& source);

}  // namespace CORE
