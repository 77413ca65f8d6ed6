#include "transports/direct/direct_shared_mem.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/corethread.h>
#include <relaymesh/log.h>

#include "libs/common/bags/properties.h"
#include "messaging/logged_call.h"
#include "messaging/message/cancel_watch.h"
#include "security/authorization.h"
#include "security/negotiation.h"
#include "transports/direct/direct_protocol.h"
#include "transports/shared_memory/shared_protect.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE {

constinit ProcessWide<corecritsec> g_directInitiateLock;

namespace {

using namespace direct;

constexpr uint32_t kFirstMinorWithDirectChannels = 7;

constinit std::atomic<uint32_t> g_lastSectionNumber{};

SharedMemChannel* joinable(MessageChannel* channel) {
    const bool fit = channel->type() == channelTypes::sharedMemory &&
                     channel->peer().protocolMinor >= kFirstMinorWithDirectChannels &&
                     !(channel->peer().progFlags & kStartNoDirectChannels);
    return fit ? dynamic_cast<SharedMemChannel*>(channel) : nullptr;
}

/// A sender of its own, so that no `WaitAsyncAll` of the host collects its answers.
class Broker final : public MessageHandler {
public:
    long AddRef() override { return addRefTo(references_); }
    long Release() override { return releaseFrom(references_); }

private:
    long references_ = 1;
};

/// The two steps with one of the two clients.
class PeerSteps {
public:
    PeerSteps(SharedMemChannel& channel, const SharedMemChannel& other, const wstr& shareName, bool server)
        : channel_{channel}, other_{other} {
        if (!shareName.empty()) bag_.set(kShareName, shareName);
        bag_.setInt64(kTargetId, other.id());
        addNumberItem(bag_, kTargetPid, other.peer().pid);
        if (server) bag_.setBool(kServer, true);
    }

    void initiate() {
        PropertyBag request{bag_};
        request.setBool(kInitiate, true);
        pending_ = broker_->SendAsyncMsg(kSystemQueue, kCreateHint, request, nullptr, nullptr, nullptr, &channel_);
    }

    /// There is no time limit: the loss of the channel ends the wait.
    bool awaitToken() {
        respType result = respType::Error;
        PropertyBag answer;
        if (!pending_ || !broker_->WaitAsync(pending_, result, answer)) return false;
        bag_.set(kToken, answer.get(kToken, L""));
        return result == respType::Ok;
    }

    void finish(bool succeeded) {
        if (succeeded) addIdentityOfOther();
        broker_->PostMsg(kSystemQueue, kCreateHint, bag_, &channel_);
    }

private:
    void addIdentityOfOther() {
        const PeerIdentity& other = other_.peer();
        bag_.add(item::kMachineName, other.machine);
        addNumberItem(bag_, item::kLangId, other.langId);
        addNumberItem(bag_, item::kSession, other.session);
        bag_.add(item::kExe, other.exe);
        addNumberItem(bag_, item::kPid, other.pid);
        addNumberItem(bag_, item::kProgFlags, other.progFlags);
        bag_.add(item::kProgramPath, other.exePath);
        bag_.add(item::kUserDomainName, other.user);
        bag_.add(item::kProgramName, other_.name());
        bag_.addBool(kPeerSecureParams, other.secureParams);
        bag_.addBool(kResult, true);
    }

    const Ref<Broker> broker_ = makeRef<Broker>();
    SharedMemChannel& channel_;
    const SharedMemChannel& other_;
    PropertyBag bag_;
    void* pending_ = nullptr;
};

bool initiateBoth(PeerSteps& client, PeerSteps& server) {
    coresync lock{*g_directInitiateLock};
    client.initiate();
    server.initiate();
    lock.unlock();
    const bool clientReady = client.awaitToken();
    return server.awaitToken() && clientReady;
}

}  // namespace

bool holdForDirectChannel(MessagePtr& message, Worker& placeholder) {
    // A direct channel could not tell the worker who first sent a relayed message.
    if (message->remoteInfo || hasRouteBack(*message)) return false;
    SharedMemChannel* const sender = joinable(message->GetChannel());
    SharedMemChannel* const owner = joinable(placeholder.owningChannel());
    if (!sender || !owner || sender == owner || isPermissionQueue(placeholder.name())) return false;

    const coresync lock{g_messaging->mainLock};
    if (sender->IsClosing() || owner->IsClosing()) return false;
    if (!sender->directLinks.contains(owner)) {
        if (!message->IsRequest()) return false;
        sender->directLinks[owner] = owner->directLinks[sender] = makeRef<DirectSharedMem>(*sender, *owner);
    }
    return static_cast<DirectSharedMem&>(*sender->directLinks[owner]).hold(message, placeholder);
}

DirectSharedMem::DirectSharedMem(SharedMemChannel& channelA, SharedMemChannel& channelB)
    : channelA_{Ref<SharedMemChannel>::share(&channelA)}, channelB_{Ref<SharedMemChannel>::share(&channelB)} {
    SysMessage(kDebug, L"Direct shared memory channel class created, pid1=%u, pid2=%u", channelA.peer().pid,
               channelB.peer().pid);
}

DirectSharedMem::~DirectSharedMem() {
    SysMessage(kDebug, L"Direct shared memory channel class deleted, pid1=%u, pid2=%u", channelA_->peer().pid,
               channelB_->peer().pid);
}

bool DirectSharedMem::hold(MessagePtr& message, const Worker& placeholder) {
    // The first client opens the direct channel, so it authorises nothing that arrives there.
    const bool fromB = channelB_.get() == message->GetChannel();
    if (fromB && !placeholder.hasAny(kWorkerWhiteListed)) return false;
    if (state_ == State::Failed || deliveringThread_ == GetCurrentThreadId()) return false;

    // A post starts no run: its sender may close at once, and would never see it come back.
    if (state_ != State::Creating) {
        if (!message->IsRequest() || queues_.contains(message->GetTargetQueue()) || !startRun()) return false;
    }
    message->bag.setInt64(kTargetMarker, (fromB ? channelA_ : channelB_)->id());
    // Its sender's cancel finds neither a queue nor a way back while it is held here, only this watch.
    if (message->IsRequest() && !message->cancelWatch) message->cancelWatch = std::make_unique<CancelWatch>(*message);
    held_.push_back({std::move(message), placeholder.ownerName()});
    return true;
}

bool DirectSharedMem::startRun() {
    const bool first = state_ == State::New;
    const auto run = [self = Ref<DirectSharedMem>::share(this), first] {
        callLoggingFailure(L"DirectSharedMem: EXCEPTION in create", [&] { self->Create(first); });
    };
    if (!startThread(first ? "DSMC create" : "DSMC create2", run)) {
        SysMessage(kError, first ? L"CreateDirectChannel class FAILED" : L"CreateDirectChannel secondary FAILED");
        return false;
    }
    state_ = State::Creating;
    return true;
}

/// The first run makes the channel. A later one only sends another queue's messages over it, in their order.
void DirectSharedMem::Create(bool first) {
    const mstr baseName = first ? mstr::printf("pelm_sharedMem_%u_", ++g_lastSectionNumber) : mstr{};
    const Ref<shareConnection> objects = first ? createObjects(baseName) : nullptr;
    if (first && !objects) return deliverHeld();

    const wstr shareName = wstr::printf(L"%S", baseName.c_str());
    PeerSteps client{*channelA_, *channelB_, shareName, /*server=*/false};
    PeerSteps server{*channelB_, *channelA_, shareName, /*server=*/true};
    const bool succeeded = initiateBoth(client, server);

    // Each client holds back what it sends until the final step, so that none of it overtakes what is held here.
    if (succeeded) {
        readdressHeld();
    } else {
        SysMessage(kDebug, L"DirectSharedMem: client create failed");
        deliverHeld();
    }
    client.finish(succeeded);
    server.finish(succeeded);
}

Ref<shareConnection> DirectSharedMem::createObjects(const mstr& baseName) const {
    const Ref<shareConnection> a = channelA_->sharedConnection(), b = channelB_->sharedConnection();
    if (!a || !b || a->peerSidText.empty() || b->peerSidText.empty()) {
        SysMessage(kDebug, L"DirectSharedMem: client dead");
        return nullptr;
    }
    sharedProtect protect;
    SECURITY_ATTRIBUTES* const attributes = protect.getSecurityAttributes(a->peerSidText, &b->peerSidText);
    if (!attributes) {
        SysMessage(kWarn, L"DirectSharedMem: failed to create sec attr");
        return nullptr;
    }
    try {
        auto objects = makeRef<shareConnection>(baseName, /*isServer=*/true, /*global=*/true, attributes);
        if (!objects->existed()) return objects;
        SysMessage(kWarn, L"DirectSharedMem: coreshared/events in use. Another process is using the event/section");
    } catch (const coreException&) {
        SysMessage(kWarn, L"DirectSharedMem: out-of-mem for coreshared/events");
    }
    return nullptr;
}

void DirectSharedMem::readdressHeld() {
    coresync lock{g_messaging->mainLock};
    std::vector<Held> held = std::exchange(held_, {});
    for (const Held& entry : held) queues_.set(entry.message->GetTargetQueue(), L"");
    state_ = State::Ready;
    lock.unlock();

    SysMessage(kDebug, L"Direct shared memory channel created OK, pid1=%u, pid2=%u, pending=%u", channelA_->peer().pid,
               channelB_->peer().pid, static_cast<unsigned>(held.size()));
    for (Held& entry : held) readdressMessage(std::move(entry));
}

void DirectSharedMem::readdressMessage(Held held) {
    Message& message = *held.message;
    PropertyBag answer;
    answer.setInt64(kTargetId, message.bag.getInt64(kTargetMarker));
    message.bag.remove(kTargetMarker);
    if (!held.originalName.empty()) answer.set(kOriginalName, held.originalName);
    answer.set(kQueueHint, message.hint);
    answer.setInt(kMessageStyle, static_cast<int>(message.kind));
    if (reachesDepth(*message.bag.props(), PropertyBag::kMaxDepth)) {
        message.bag.setBag(kReaddressing, answer, /*copy=*/false);
        answer &= message.bag;
    } else {
        answer.setBag(kMessageBody, message.bag, /*copy=*/false);
    }
    message.Respond(respType::Readdressed, &answer, /*final=*/true, message.attachment.release());
}

/// Messages go on being held until none is left, so that they stay in order.
void DirectSharedMem::deliverHeld() {
    coresync lock{g_messaging->mainLock};
    deliveringThread_ = GetCurrentThreadId();
    while (!held_.empty()) {
        std::vector<Held> held = std::exchange(held_, {});
        lock.unlock();
        for (Held& entry : held) deliver(std::move(entry.message));
        held.clear();
        lock.lock();
    }
    state_ = State::Failed;
}

/// The usual way, unless the sender has cancelled the request and so has its result already.
void DirectSharedMem::deliver(MessagePtr message) {
    message->bag.remove(kTargetMarker);
    const std::unique_ptr<CancelWatch> watch = std::move(message->cancelWatch);
    if (watch && watch->isCancelled()) return;
    if (message->IsRequest() && (channelA_->IsClosing() || channelB_->IsClosing()))
        return message->AnswerWith(respType::ShuttingDown);

    const wstr id = message->id;
    const wstr target = message->GetTargetQueue();
    const auto sender = Ref<MessageChannel>::share(message->GetChannel());
    RouteMessage(std::move(message));
    // A cancel that came while the request was being sent on found no way back yet: it follows now.
    if (watch && watch->isCancelled() && sender) routeCancel(id, target, *sender);
}

void DirectSharedMem::routeCancel(const wstr& id, const wstr& target, MessageChannel& sender) {
    auto cancel = std::make_unique<Message>(MessageKind::Cancel);
    cancel->id = id;
    cancel->queue = target;
    cancel->SetChannel(&sender);
    RouteMessage(std::move(cancel));
}

}  // namespace CORE
