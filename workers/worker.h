/// Worker, the object behind one queue name: it turns each message into a work item and sees that item to its end.
///
/// Any thread may call any member, but not under the main lock unless the member only reads or sets a field.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/message.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>
#include <relaymesh/work_item.h>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <vector>

#include "libs/common/runtime/condition.h"
#include "messaging/channel/message_channel.h"
#include "messaging/pools/send_pool.h"
#include "workers/operation_statistics.h"

namespace CORE {

/// The entry of a certificate worker's settings that also admits peers who logged in some other way.
inline constexpr wchar_t kAllowOtherAuthPackages[] = L"allowOtherAuthPackages";

/// What a worker is made from. It never changes afterwards, except that a stopped worker lets go of `extension`.
struct WorkerSpec {
    wstr name;
    wstr description;
    unsigned long flags = kWorkerPooled;
    WorkItemFactory factory = nullptr;
    WorkItemFactoryEx factoryWithContext = nullptr;  ///< Holds over `factory`.
    void* context = nullptr;
    Ref<coreref> extension;
    PropertyBag authSettings;           ///< Not empty for a worker that peers log in to with a certificate.
    const void* callAddress = nullptr;  ///< In the module that added the worker.
    Ref<MessageChannel> owningChannel;  ///< Makes it a placeholder for a worker of the process behind that channel,
    wstr ownerName;                     ///< which calls it by this name.
};

/// A persistent worker's message file and the thread that replays it.
class PersistentData {
public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;

    /// Appends the message, without its attachment. Several threads may call this at once, also after `stop`.
    virtual bool add(Message& message) = 0;

    /// There may be something to replay.
    virtual void wake() = 0;

    /// Ends the replay, waits for it unless called on its thread, and closes the file. No lock is held.
    virtual void stop() = 0;

protected:
    ~PersistentData() = default;
};

/// The node manager that a worker was last registered with, and the name that it has there.
struct Registration {
    Ref<MessageChannel> channel;
    wstr name;
};

/// A serial worker is a sub-queue of the send pool; the other kinds do not use that base.
class Worker final : public corethreadsharequeue<Message> {
public:
    explicit Worker(WorkerSpec spec);

    /// Just before the worker is installed, under the main lock: opens its message file and joins the send pool, as its
    /// kind requires. False when there is no message file to be had.
    [[nodiscard]] bool open();

    // ---- What it is ----

    [[nodiscard]] const wstr& name() const { return spec_.name; }
    [[nodiscard]] const wstr& description() const { return spec_.description; }
    [[nodiscard]] unsigned long flags() const { return spec_.flags; }
    [[nodiscard]] bool hasAny(unsigned long flags) const { return (spec_.flags & flags) != 0; }
    [[nodiscard]] bool isPolled() const { return hasAny(kWorkerPolled); }
    [[nodiscard]] bool isSerial() const { return hasAny(kWorkerSerial) && !isPolled(); }
    [[nodiscard]] const PropertyBag& authSettings() const { return spec_.authSettings; }
    [[nodiscard]] const void* callAddress() const { return spec_.callAddress; }
    /// Null for a worker of this process.
    [[nodiscard]] MessageChannel* owningChannel() const { return spec_.owningChannel.get(); }
    [[nodiscard]] const wstr& ownerName() const { return spec_.ownerName; }
    [[nodiscard]] coreref* extension() const { return extension_; }

    // ---- State and visibility ----

    [[nodiscard]] WorkItem::State state() const { return state_; }
    [[nodiscard]] bool isPaused() const { return state_ == WorkItem::Paused; }

    /// Changes the state to Paused or Resumed. False when there was nothing to change; otherwise tell the host with
    /// `NotifyWorkerState`, or the process that owns the worker.
    bool setPaused(bool paused);

    /// Calls the host's `StateHandler` with the present state, and lets a persistent worker that runs replay.
    void NotifyWorkerState();

    /// The first notification: Running, and then Paused for a worker that starts so.
    void notifyInstalled();

    /// Lets the host adjust `visibility`, if it has asked for that.
    void NotifyWorkerVisibility();

    std::atomic<WorkItem::Visibility> visibility{WorkItem::Everyone};
    std::atomic<bool> visibilityHandlerActive{};
    std::atomic<bool> broadcastEnabled{true};
    OperationStatistics statistics;
    Registration registration;  ///< Guarded by the main lock.

    // ---- Messages ----

    /// Queues a message where this kind of worker takes it from: its own list, the send pool or the dispatch queue.
    void enqueue(MessagePtr message);

    /// Runs a message that was queued for a serial or polled worker: the filters, the pause, the work item.
    void QueueHandler(MessagePtr message) override;
    void QueueDiscard(MessagePtr message) override;
    void QueueGracefulShutdownComplete() override {}

    /// Runs the message's work item on the calling thread or, for a persistent worker, stores the message. In a
    /// `replay` nothing is stored, and false means that the message was not handled and has to stay in the file.
    bool ProcessWorkerMessage(MessagePtr message, bool replay = false);

    // ---- Polled workers ----

    /// The oldest message of a polled worker, for `QueueHandler`; null when none waits.
    [[nodiscard]] MessagePtr takePolledMessage();
    [[nodiscard]] bool hasPolledMessage() const;

    /// `notify` is called whenever the list of a polled worker stops being empty, without the worker's or the main
    /// lock.
    void attachPoller(const void* poller, std::function<void()> notify);

    /// Nothing happens unless `poller` is the attached one. Waits for a notification on another thread.
    void detachPoller(const void* poller);

    // ---- Ending ----

    /// Drops the request `id` of `channel` from a serial worker's queue and aborts the items that serve it. True when
    /// there was such an item.
    bool CancelWorkerRequest(const wstr& id, MessageChannel* channel);

    /// Aborts the requests that came by a channel that is gone, except those that were routed from another machine.
    void AbortChannelWorkItems(const MessageChannel& channel);

    /// Answers what is queued, aborts every item and waits for those that the calling thread is not inside of.
    void ShutdownWorker();

    // ---- For the work items ----

    /// Marks the calling thread as being inside the host's code of a worker. A shutdown waits until every other thread
    /// has left, and the extension lives until the last one has.
    class Visit {
    public:
        explicit Visit(Worker& worker);
        ~Visit();
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;

        const WorkItem* item = nullptr;  ///< The item whose code the thread runs, if it is a listed one.

    private:
        friend class Worker;

        const Ref<Worker> worker_;
        const Visit* const outer_;
    };

    [[nodiscard]] corecritsec& lock() const { return lock_; }

    /// The listed items that `wanted`, which runs under the worker's lock, picks; without it, all of them.
    [[nodiscard]] std::vector<Ref<WorkItem>> collectItems(
        const std::function<bool(const WorkItemInt&)>& wanted = nullptr) const;

    /// The items that are running or kept. Guarded by the worker's lock, as is `closed`.
    std::list<WorkItem*> items;
    bool closed = false;

private:
    void QueueWorkerMessage(MessagePtr message);
    void store(Message& message);
    Ref<WorkItem> makeItem();
    std::optional<bool> runItem(WorkItem& item, Message& message);
    void CallWorkerHandler(const wchar_t* failureFormat, const std::function<void(WorkItem&)>& call);
    void wakeReplay();
    void close();
    bool onlyThisThreadIsLeft() const;

    WorkerSpec spec_;
    std::atomic<coreref*> extension_;  ///< What `spec_.extension` owns, readable without the lock.
    std::atomic<WorkItem::State> state_;
    Ref<MessageQueueShared> sendPool_;    ///< Of a serial worker.
    Ref<PersistentData> persistentData_;  ///< Set before the worker is installed, and constant from then on.

    mutable corecritsec lock_;
    unsigned visits_ = 0;
    Condition visitEnded_;
    std::deque<MessagePtr> polledMessages_;

    corecritsec pollerLock_;
    const void* poller_ = nullptr;
    std::function<void()> notifyPoller_;
};

}  // namespace CORE
