#include "transports/shared_memory/accept.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/corethread.h>

#include "messaging/channel/channel_log.h"
#include "messaging/messaging_state.h"
#include "transports/auth_slots.h"
#include "transports/shared_memory/listeners.h"
#include "transports/shared_memory/reader_pool.h"
#include "transports/shared_memory/shared_mem_channel.h"
#include "transports/shared_memory/shared_protect.h"

namespace CORE {
namespace {

constexpr char kThreadName[] = "SharedMemAuthenticateThread";
constexpr wchar_t kAuthenticate[] = L"SharedMemServer_AuthenticateThread_doit";

/// How long the objects of a rejected connection stay, for the client to open them and see that it must ask again.
constexpr DWORD kRejectionMs = 5000;

class AcceptedChannel final : public SharedMemChannel {
public:
    AcceptedChannel(Ref<shareConnection> link, const mstr& baseName, AuthSlot slot)
        : SharedMemChannel{std::move(link)}, baseName_{baseName}, slot_{std::move(slot)} {
        const coresync lock{g_sharedMemListeners->namesLock};
        g_sharedMemListeners->namesInUse.emplace(baseName_.view());
    }

    /// Admits the client and runs the negotiation, or on a pooled reader begins it. Aborts the channel on failure.
    bool SharedMemServer_AuthenticateThread_doit(const SharedMemConnectInfo& info) {
        try {
            if (admit(info)) {
                if (isAuthenticated()) logChannel(kTrace, kAuthenticate, this, L"Incoming connection Accepted");
                return true;
            }
            logChannel(kTrace, kAuthenticate, this, L"Incoming Call did NOT authenticate");
        } catch (const coreException& e) {
            logChannel(kTrace, kAuthenticate, this, L"Incoming connection FAILED, error = %s", e.message());
        }
        Abort();
        return false;
    }

    bool completePooledAccept(MsgBinary& record) override {
        const std::optional<SharedMemConnectInfo> info = SharedMemConnectInfo::decode(record.bytes());
        return info && SharedMemServer_AuthenticateThread_doit(*info);
    }

    void releaseAuthSlot() override { slot_.release(); }

    void ChannelClose(bool graceful) override {
        {
            const coresync lock{g_sharedMemListeners->namesLock};
            g_sharedMemListeners->namesInUse.erase(std::string{baseName_.view()});
        }
        SharedMemChannel::ChannelClose(graceful);
    }

private:
    bool admit(const SharedMemConnectInfo& info) {
        const Ref<shareConnection> link = sharedConnection();
        if (!link) return false;
        link->writeClientPid(info.pid);
        link->meetPeer(info.pid);

        // The marker can only be sent once the client has answered this event, so it is open for long enough.
        const Ref<coreevent> temporaryEvent = openTemporaryEvent(baseName_);
        temporaryEvent->unlock();
        return link->sendAccepted() &&
               Authenticate(info.global ? channelTypes::sharedMemory : channelTypes::sharedMemoryClient,
                            /*incoming=*/true);
    }

    const mstr baseName_;
    AuthSlot slot_;
};

bool isNameInUse(const mstr& baseName) {
    const coresync lock{g_sharedMemListeners->namesLock};
    return g_sharedMemListeners->namesInUse.contains(std::string{baseName.view()});
}

/// Shows the client that the objects are not its own. They are not closed, and those of a connection of this server
/// are not touched at all: a client chooses the name, and could choose its neighbour's.
void reject(shareConnection& link, const mstr& baseName, const SharedMemConnectInfo& info) {
    logChannel(kWarn, kAuthenticate, nullptr,
               L"Incoming connection Rejected. Another process is using the event/section, seqNo=%u, pid=%u, "
               L"version=%u",
               info.seqNo, info.pid, info.version);
    if (!isNameInUse(baseName)) link.own().header().clientPid = 0;

    const Ref<coreevent> temporaryEvent = openTemporaryEvent(baseName);
    temporaryEvent->unlock();
    logChannel(kTrace, kAuthenticate, nullptr, L"Incoming connection FAILED, error = %s",
               L"Another process is using our objects");
    WaitForSingleObject(g_messaging->shutdownEvent(), kRejectionMs);
}

template <class Work>
bool startAuthenticationThread(const MessageChannel* channel, Work work) {
    if (startThread(kThreadName, std::move(work))) return true;
    logChannel(kError, L"CORE::SharedMemChannel::AcceptSharedMemoryConnect", channel, L"Cannot create thread");
    return false;
}

bool authenticateOnPool(AcceptedChannel& channel, const SharedMemConnectInfo& info) {
    if (!MessageChannel::UseOptimizedReader(/*authentication=*/true)) return false;
    const Bytes record = info.encode();
    channel.incoming = true;
    channel.pooledReader = true;
    if (attachSharedMemReader(channel, std::make_unique<MsgBinary>(record.data(), record.size(), /*copy=*/true))) {
        return true;
    }
    channel.pooledReader = false;
    return false;
}

bool authenticateOnThread(const Ref<AcceptedChannel>& channel, const SharedMemConnectInfo& info) {
    return startAuthenticationThread(channel.get(), [channel, info] {
        channel->SharedMemServer_AuthenticateThread_doit(info);
        channel->releaseAuthSlot();
    });
}

Ref<shareConnection> createConnection(const mstr& baseName, const SharedMemConnectInfo& info) {
    sharedProtect protect;
    SECURITY_ATTRIBUTES* const attributes = info.version > 0 ? protect.getSecurityAttributes(info.sidText) : nullptr;
    auto link = makeRef<shareConnection>(baseName, /*isServer=*/true, info.global != 0, attributes);
    if (info.version > 0) link->peerSidText = info.sidText;
    return link;
}

}  // namespace

bool AcceptSharedMemoryConnect(const ServerAddress& server, const SharedMemConnectInfo& info) {
    AuthSlot slot = AuthSlot::take(SlotClaimant::local(info.pid, std::wstring{info.sidText.view()}));
    if (!slot) return false;

    const mstr baseName = server.connectionBaseName(info.connectionName());
    Ref<AcceptedChannel> channel;
    const wchar_t* outOfMemory = L"Out-of-mem creating listener shareConnection";
    try {
        const Ref<shareConnection> link = createConnection(baseName, info);
        if (link->existed()) {
            return startAuthenticationThread(
                nullptr, [link, baseName, info, slot = std::move(slot)] { reject(*link, baseName, info); });
        }

        outOfMemory = L"Out-of-mem creating listener SharedMemChannel";
        channel = SharedMemChannel::open<AcceptedChannel>(link, baseName, std::move(slot));
        outOfMemory = L"Out-of-mem creating listener SERVER_INFO";
        if (authenticateOnPool(*channel, info) || authenticateOnThread(channel, info)) return true;
    } catch (const std::bad_alloc&) {
        SysMessage(kError, L"%s", outOfMemory);
    }
    if (channel) channel->Abort();
    return false;
}

}  // namespace CORE
