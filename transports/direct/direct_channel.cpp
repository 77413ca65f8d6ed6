#include "transports/direct/direct_channel.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/log.h>

#include "security/auth_channel.h"
#include "transports/direct/direct_protocol.h"

namespace CORE {
namespace {

using namespace direct;

bool connectAsClient(DirectChannel& channel, shareConnection& link) {
    if (!link.awaitAccepted()) {
        SysMessage(kDebug, L"Direct connect client TIMEOUT");
        return false;
    }
    if (!channel.Authenticate(channelTypes::sharedMemory, /*incoming=*/false, kLocalHostName)) {
        SysMessage(kWarn, L"Direct connect client authenticate FAILED");
        return false;
    }
    channel.SendLocalStartup(/*noWait=*/true);
    return true;
}

bool connectAsServer(DirectChannel& channel, shareConnection& link, uint32_t peerPid) {
    link.writeCapacity();
    link.writeClientPid(peerPid);
    if (!link.sendAccepted()) {
        SysMessage(kDebug, L"Direct connect server TIMEOUT");
        return false;
    }
    if (!channel.Authenticate(channelTypes::sharedMemory, /*incoming=*/true)) {
        SysMessage(kWarn, L"Direct connect server authenticate FAILED");
        return false;
    }
    return true;
}

/// One step about one other client.
class Step {
public:
    Step(const PropertyBag& request, MessageChannel& viaChannel)
        : request_{request},
          via_{viaChannel},
          targetId_{request.getInt64(kTargetId, 0)},
          targetPid_{static_cast<uint32_t>(request.get(kTargetPid, L"").toUInt())} {}

    bool initiate(PropertyBag& answer) const {
        if (targetId_ == 0 || targetPid_ == 0) return false;
        const wstr shareName = request_.get(kShareName, L"");
        const Ref<DirectChannel> channel = shareName.empty() ? directChannelTo(via_, targetId_) : connect(shareName);
        if (!channel) return false;
        SysMessage(kDebug,
                   shareName.empty() ? L"Direct connect INIT secondary OK, targetPID=%u"
                                     : L"Direct connect INIT OK, targetPID=%u",
                   targetPid_);

        const coresync lock{via_.stateLock};
        PropertyBag& tokens = via_.direct.directTokens;
        wstr token{channel->id()};
        while (tokens.contains(token)) token << L"1";
        tokens.add(token, L"");
        answer.set(kToken, token);
        return true;
    }

    bool finish() const {
        if (!redeemToken()) {
            SysMessage(kDebug, L"Direct connect final SKIP, targetPID=%u", targetPid_);
            return false;
        }
        const Ref<DirectChannel> channel = directChannelTo(via_, targetId_);
        const bool succeeded = channel && request_.getBool(kResult, false);
        if (!succeeded) {
            SysMessage(kDebug, L"Direct connect final when channel already closed, targetPID=%u", targetPid_);
        }
        const bool confirmed = succeeded && confirm(*channel);
        if (channel && !confirmed) channel->Abort();
        releaseHeld();
        return confirmed;
    }

private:
    Ref<shareConnection> openConnection(const wstr& shareName, bool server) const {
        try {
            auto link = makeRef<shareConnection>(mstr::printf("%S", shareName.c_str()), server, /*global=*/true,
                                                 nullptr, /*createAlways=*/true);
            link->meetPeer(targetPid_);
            return link;
        } catch (const coreException& e) {
            SysMessage(kDebug, L"Direct connect FAILED, targetPID=%u, error=%s", targetPid_, wstr{e});
            return nullptr;
        }
    }

    /// Under the lock either the end of the node manager's channel is seen here, or it finds the new one.
    bool enlist(const Ref<DirectChannel>& channel) const {
        const coresync lock{via_.stateLock};
        return !via_.IsClosing() && via_.direct.targets.emplace(targetId_, channel).second;
    }

    Ref<DirectChannel> connect(const wstr& shareName) const {
        const bool server = request_.getBool(kServer, false);
        const Ref<shareConnection> link = openConnection(shareName, server);
        if (!link) return nullptr;

        auto channel = SharedMemChannel::open<DirectChannel>(link);
        channel->notify = false;
        channel->security().direct = true;
        channel->setDirectParent(via_);
        if (enlist(channel) &&
            (server ? connectAsServer(*channel, *link, targetPid_) : connectAsClient(*channel, *link))) {
            return channel;
        }
        channel->Abort();
        return nullptr;
    }

    bool redeemToken() const {
        const wstr token = request_.get(kToken, L"");
        const coresync lock{via_.stateLock};
        if (!via_.direct.directTokens.contains(token)) return false;
        via_.direct.directTokens.remove(token);
        SysMessage(kTrace, L"Direct connect final, pending=%u", static_cast<unsigned>(via_.direct.pendingHeld.size()));
        return true;
    }

    bool confirm(DirectChannel& channel) const {
        if (channel.isConfirmed()) return true;
        AuthChannel& security = AuthChannel::of(channel);
        if (via_.peer().protocolMinor >= minor::kIdentityInNegotiation &&
            !(security.processPeerParams(channel, request_) && request_.contains(kPeerSecureParams))) {
            return false;
        }
        security.peer.secureParams = request_.getBool(kPeerSecureParams, false);
        SysMessage(kDebug, L"Direct connect all done OK, targetPID=%u, secure params = %s", targetPid_,
                   security.peer.secureParams ? L"true" : L"false");
        channel.UseKeepAlive(0);
        channel.confirm();
        return true;
    }

    void releaseHeld() const {
        coresync lock{via_.stateLock};
        if (via_.direct.isPending()) return;
        auto held = std::exchange(via_.direct.pendingHeld, {});
        lock.unlock();
        for (MessagePtr& message : held) via_.QueueHandler(std::move(message));
    }

    const PropertyBag& request_;
    MessageChannel& via_;
    const int64_t targetId_;
    const uint32_t targetPid_;
};

}  // namespace

bool DirectChannel::defer(MessagePtr& message) {
    if (confirmed_) return false;
    const coresync lock{stateLock};
    if (confirmed_ || confirmingThread_ == GetCurrentThreadId()) return false;
    deferred_.push_back(std::move(message));
    return true;
}

void DirectChannel::confirm() {
    coresync lock{stateLock};
    confirmingThread_ = GetCurrentThreadId();
    while (!deferred_.empty()) {
        auto deferred = std::exchange(deferred_, {});
        lock.unlock();
        for (MessagePtr& message : deferred) ProcessMsg(std::move(message));
        lock.lock();
    }
    confirmed_ = true;
}

bool DirectSharedMemoryCreate(const PropertyBag& request, PropertyBag& answer, MessageChannel& viaChannel) {
    const Step step{request, viaChannel};
    return request.getBool(kInitiate, false) ? step.initiate(answer) : step.finish();
}

Ref<DirectChannel> directChannelTo(MessageChannel& viaChannel, int64_t targetId) {
    const coresync lock{viaChannel.stateLock};
    const auto found = viaChannel.direct.targets.find(targetId);
    if (found == viaChannel.direct.targets.end()) return nullptr;
    return Ref<DirectChannel>::share(static_cast<DirectChannel*>(found->second.get()));
}

}  // namespace CORE
