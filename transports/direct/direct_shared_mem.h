/// The node manager's side of direct channels.
#pragma once

#include <relaymesh/message.h>

#include <vector>

#include "libs/common/process_wide.h"
#include "transports/shared_memory/shared_mem_channel.h"

namespace CORE {

class Worker;

/// Takes a message that is on its way from one client to a worker of another, if the two are to be joined.
bool holdForDirectChannel(MessagePtr& message, Worker& placeholder);

/// The record of one pair of clients. Both their channels list it; the main lock guards what changes.
class DirectSharedMem final : public coreref {
public:
    /// `channelA` leads to the client that sent first.
    DirectSharedMem(SharedMemChannel& channelA, SharedMemChannel& channelB);
    ~DirectSharedMem() override;

    /// Under the main lock: takes the message if a run is going on, or if it calls for one and that has started.
    bool hold(MessagePtr& message, const Worker& placeholder);

private:
    enum class State { New, Creating, Ready, Failed };

    struct Held {
        MessagePtr message;
        wstr originalName;
    };

    bool startRun();
    void Create(bool first);
    Ref<shareConnection> createObjects(const mstr& baseName) const;
    void readdressHeld();
    void readdressMessage(Held held);
    void deliverHeld();
    void deliver(MessagePtr message);
    static void routeCancel(const wstr& id, const wstr& target, MessageChannel& sender);

    const Ref<SharedMemChannel> channelA_;
    const Ref<SharedMemChannel> channelB_;
    State state_ = State::New;
    DWORD deliveringThread_ = 0;  ///< Passes held messages on the usual way, and must not have them held again.
    std::vector<Held> held_;
    PropertyBag queues_;  ///< One item for each queue whose messages were given back.
};

/// A client serves one step at a time and waits in it for its peer. Were three clients asked in different orders, each
/// could wait for the next, so the two requests of a run are sent under this lock.
extern ProcessWide<corecritsec> g_directInitiateLock;

}  // namespace CORE
