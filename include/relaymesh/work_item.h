/// WorkItem, the base of what a worker runs: one object for each request, post or broadcast.
///
///     class Echo : public CORE::WorkItem {
///         bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override {
///             response = request;
///             return true;
///         }
///     };
///
/// Layer: workers
/// Ownership: counted. The worker's factory makes an item with one reference, which the worker gives back once the
/// handler has returned. The final response leaves with the last reference.
/// Threading: the handlers run on framework threads, `AbortHandler` possibly while `MessageHandler` still does. Whoever
/// holds a reference may answer and ask from any thread.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/channel_types.h>
#include <relaymesh/coreref.h>
#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/message_handler.h>
#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>

namespace CORE {

class WorkItemInt;

/// An item is also a sender: what it sends carries the identity of its own request's sender, and is cancelled when the
/// item is aborted or ends. Inside a derived class, name that base `CORE::MessageHandler`.
class RMX_API WorkItem : public CORE::MessageHandler {
public:
    /// The state of the item's worker.
    enum State : int { Running = 0, Paused = 1, Resumed = 2, ShutDown = 3 };

    /// Who can address the item's worker. For everybody else the queue does not exist.
    enum Visibility : int { Hidden = 0, ThisProcess = 1, ThisMachine = 2, Everyone = 3 };

    /// Copies are shallow: both objects share one private part, and only one of them may be destroyed.
    WorkItem(const WorkItem&) = default;
    WorkItem& operator=(const WorkItem&) = default;

    long AddRef() override;
    long Release() override;

    // ---- What a worker overrides ----

    /// Serves one request or post. True answers Ok and false Error, each with `response`. False becomes QueuePaused
    /// while the framework is paused, ShuttingDown while it stops, and Cancelled once the item is aborted. An
    /// exception or a machine fault is logged and answers Error.
    virtual bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response);

    /// Receives one broadcast. The default takes the worker off the list of those that get broadcasts.
    virtual void BroadcastMsg(wstr& eventClass, wstr& eventName, PropertyBag& bag);

    /// The test behind `EnumItems`; runs under the worker's lock.
    virtual bool EvalItem(WorkItem* self, WorkItem* candidate);

    /// Told the worker's new `State`, on an item without a request and under the worker's lock.
    virtual void StateHandler(int state);

    /// The request was cancelled, its channel is gone or the worker stops. Only called while the item accepts
    /// cancellation. A kept item must now be stopped, here or soon: a stopping worker waits for it.
    virtual void AbortHandler();

    /// May call `SetVisibility` before a message is admitted; see `ActivateVisibilityHandler`. Runs on an item without
    /// a request and under the worker's lock.
    virtual void VisibilityHandler();

    // ---- Answering ----

    /// Sends one part of a long answer. With `take` the bytes leave `binary`; without, they are copied. False, and
    /// nothing is sent, when no answer is expected or the item was aborted.
    bool SendResponseFragment(PropertyBag& bag, MsgBinary* binary = nullptr, bool take = true);

    /// A fragment with the one item "Progress".
    bool SendProgress(const wchar_t* text);

    /// Sets the attachment of the final response; no bytes remove it. With `take` the bytes leave `data`.
    void SetBinaryResponseData(MsgBinary& data, bool take = true);

    /// The request's attachment: moved into `out` with `take`, otherwise lent for as long as the item lives.
    void GetBinaryRequestData(MsgBinary& out, bool take = true);

    /// Holds the request open after the handler has returned, whatever that returns, until `StopKeepWorkItem`. A kept
    /// item stays alive and accepts cancellation. False without a request and for an aborted item.
    bool KeepWorkItem();

    /// Answers a kept request Ok or Error, with a copy of `response` if one is given, and lets go of the item. A
    /// cancelled request gets no answer, and one whose worker stops gets ShuttingDown; inside `AbortHandler` a
    /// cancelled request can still be answered, and any request can still succeed.
    void StopKeepWorkItem(bool success, PropertyBag* response = nullptr);

    /// Hands a copy of the request to `queue`, which answers the sender in this item's place. A null `channel` lets
    /// routing choose; a null `hint` or `bag` keeps the request's.
    void ForwardMessage(const wchar_t* queue, MessageChannel* channel = nullptr, const wchar_t* hint = nullptr,
                        PropertyBag* bag = nullptr);

    /// Whether the message is a request, not a post or a broadcast.
    [[nodiscard]] bool wantResponse() const;

    // ---- Cancellation ----

    [[nodiscard]] bool isAborted() const;

    /// Whether an abort calls `AbortHandler`. Switching it on for an item that is already aborted calls it at once.
    void AcceptingCancel(bool on);

    // ---- The request ----

    /// Returns the queue that was addressed and points the outputs into the request. Without a request the result is
    /// empty and the outputs are untouched.
    wstr getRequestDetails(wstr** hint, PropertyBag** bag);

    [[nodiscard]] wstr GetMessageId() const;

    /// The channel that the request came by, without a new reference; null for a request of this process, and for a
    /// post that came while its channel was closing, since nothing goes back over that one (`msgIsLocal` tells the two
    /// apart). A direct channel is reported as the regular one that it stands for.
    [[nodiscard]] MessageChannel* GetChannel() const;

    /// The direct channel that the request came by, or null.
    [[nodiscard]] MessageChannel* GetDirectChannelForWorkItem() const;

    /// Sets "AuthPackageName" and, unless `what` is 0, whatever the package can tell about `what`: of the package of
    /// the channel that the request came by, as `GetChannel` names it, and for a post that came while that channel was
    /// closing, of the package of that closing channel; "NONE" for a sender in this process.
    void QueryAuthInfo(int what, PropertyBag& out);

    /// Makes the calling thread act as the sender until `RevertToSelf`. True for a sender in this process.
    bool Impersonate();
    void RevertToSelf();

    // ---- The sender: the first one, when a node manager relayed the request ----

    /// 0 for a sender in this process.
    [[nodiscard]] unsigned long msgPid() const;
    [[nodiscard]] unsigned long msgSessionId() const;
    /// The process id, session and executable were proven, not just claimed.
    [[nodiscard]] bool msgSecureParams() const;
    /// Empty for a sender in this process.
    [[nodiscard]] wstr msgExecutablePath() const;
    [[nodiscard]] wstr msgExecutableName() const;
    [[nodiscard]] wstr msgMachineName() const;
    [[nodiscard]] wstr msgUserDomainName() const;
    /// The sender is in this process and acts for nobody outside it.
    [[nodiscard]] bool msgIsLocal() const;
    [[nodiscard]] bool msgIsAuthenticated() const;
    [[nodiscard]] bool msgIsSameMachine() const;

    // ---- The worker. Not for use in an item's constructor, where it has none yet ----

    /// The first other running or kept item of the worker that `EvalItem` accepts, or null. It comes without a
    /// reference: hold `GetWorkerSync` around the call and its use.
    WorkItem* EnumItems();

    [[nodiscard]] wstr GetServiceName() const;
    [[nodiscard]] State GetState() const;
    [[nodiscard]] Visibility GetVisibility() const;
    void SetVisibility(Visibility visibility);

    /// Whether `VisibilityHandler` runs before every message to the worker.
    void ActivateVisibilityHandler(bool on);

    /// The worker's lock. While it is held no item of the worker starts or ends.
    [[nodiscard]] corecritsec* GetWorkerSync() const;

    /// The extension given to `AddWorker`, without a new reference. It lives while any item runs or is kept.
    [[nodiscard]] coreref* GetExtensionData() const;

    [[nodiscard]] WorkItemInt* get_pint() const { return pint_; }

protected:
    WorkItem();
    ~WorkItem() override;

private:
    WorkItemInt* pint_;
    long references_ = 1;
};

/// Makes the item for one message or notification. Runs under the worker's lock.
using WorkItemFactory = WorkItem* (*)();
using WorkItemFactoryEx = WorkItem* (*)(void* context);

/// How a worker runs and who learns of it. With neither `kWorkerSerial` nor `kWorkerPolled` it is pooled: several of
/// its items run at once, on the threads of the dispatch queue.
enum WorkerFlags : unsigned long {
    kWorkerPooled = 0,
    kWorkerSerial = 0x1,                 ///< One message at a time, in order.
    kWorkerPolled = 0x2,                 ///< Messages wait until the host polls. Holds over `kWorkerSerial`.
    kWorkerPersistent = 0x4,             ///< Messages are stored in a file, answered Ok, and handled from there.
    kWorkerPaused = 0x8,                 ///< Starts paused.
    kWorkerNoStateNotifications = 0x10,  ///< `StateHandler` is never called.
    kWorkerAnnounced = 0x20,             ///< Other processes reach it through this machine's node manager.
    kWorkerPerSession = 0x40,            ///< The same, under its name followed by this process's session id.
    kWorkerAnnouncedRemotely = 0x80,     ///< Announced to the node manager of each remote session.
    kWorkerPerRemoteSession = 0x100,     ///< The same, under its name followed by that session's id.
    kWorkerWhiteListed = 0x200,          ///< Every peer may use every operation.
    kWorkerReplacesAnnounced = 0x400,    ///< Its announcement replaces an earlier one of that name.
};

}  // namespace CORE
