/// The half of the framework's state that messaging reads. The framework object, which is built after it, fills it.
///
/// Lock order: a worker's lock, then the main lock, then a handler's. The locks of the two pools and of the response
/// queue map are innermost: nothing is called under them.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/message.h>
#include <relaymesh/start_flags.h>

#include <atomic>
#include <deque>
#include <vector>

#include "libs/common/process_wide.h"
#include "libs/common/runtime/guarded_ref.h"
#include "libs/common/unique.h"
#include "messaging/pools/dispatch_queue.h"
#include "messaging/pools/send_pool.h"

namespace CORE {

/// Tells a host that there is something to poll for on `queue`.
using PollNotifyCallback = void (*)(const wchar_t* queue);

class MessagingState {
public:
    MessagingState();
    ~MessagingState();

    /// The name given to `Start`; before that, the executable's base name.
    wstr programName();
    void setProgramName(const wstr& name);

    bool hasStartFlag(uint32_t anyOf) const { return (startFlags & anyOf) != 0; }

    /// From `beginShutdown` until the next `clearShutdown`.
    bool isShuttingDown() const { return shuttingDown_; }

    /// Raises the flag and sets the shutdown event and every registered event.
    void beginShutdown();
    void clearShutdown();

    /// A manual-reset event that is set while the framework is shutting down.
    HANDLE shutdownEvent() const { return shutdownEvent_.get(); }

    /// Has `event` set when shutdown begins, or at once if it has begun.
    void RegisterShutdownEvent(HANDLE event);

    /// Takes one registration back.
    void UnregisterShutdownEvent(HANDLE event);

    /// Waits for `object`, which is left alone at shutdown: the result is WAIT_OBJECT_0, `kWaitShutdown`, WAIT_TIMEOUT
    /// or WAIT_FAILED.
    DWORD WaitForObjectOrShutdown(HANDLE object, DWORD ms) const;
    static constexpr DWORD kWaitShutdown = WAIT_OBJECT_0 + 1;

    /// The send pool, which is made now if there is none. Null when the framework is shutting down.
    Ref<MessageQueueShared> ensureSendPool(unsigned numThreads, unsigned queueThreshold);

    /// The channel to the node manager or to the client's server; null while there is none.
    Ref<MessageChannel> getSessionChannel();

    std::atomic<uint32_t> startFlags = 0;
    std::atomic<bool> outgoingKeepAlive = true;
    const unsigned short language;  ///< of the user interface
    const wstr processTag;          ///< a UUID that names this process among the filter tags of a message

    /// Guards the workers, and the making and stopping of both pools.
    corecritsec mainLock;
    GuardedRef<MessageQueueShared> sendPool;
    GuardedRef<MessageQueue> dispatchQueue;

    /// Guards the two fields below, and the backtrack map of every channel.
    corecritsec channelListLock;
    std::vector<Ref<MessageChannel>> channels;
    Ref<MessageChannel> sessionChannel;

    /// Guards the two fields below, and the flat interface's own state.
    corecritsec flatInterfaceLock;
    std::deque<MessagePtr> heldResponses;
    PollNotifyCallback pollNotify = nullptr;

private:
    std::atomic<bool> shuttingDown_ = false;
    UniqueHandle shutdownEvent_;
    corecritsec waitListLock_;
    std::vector<HANDLE> waitList_;
    corecritsec nameLock_;
    wstr programName_;
};

extern ProcessWide<MessagingState> g_messaging;

/// Set at the end of a completed shutdown; cleared by `Start`.
extern std::atomic<bool> ShutdownComplete;

/// Latched when the process ends without a completed shutdown: destructors then leave everything in place.
extern std::atomic<bool> LeakAtExit;

/// For the destructors of process-wide objects: whether to leave things in place. Latches `LeakAtExit`.
bool SkipCleanupAtExit();

/// The one entry for routing a message of this process. It may deliver the message, and wait for space in a queue, on
/// this thread.
void RouteMessage(MessagePtr message);

}  // namespace CORE
