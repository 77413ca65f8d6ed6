#include "security/authorization.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>

#include <algorithm>

#include "libs/common/strings/is_one_of.h"
#include "security/access_request.h"
#include "security/authorization_settings.h"
#include "workers/dispatch.h"
#include "workers/white_lists.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

struct QueuePermission {
    const wchar_t* queue;
    const wchar_t* permission;
};

constexpr QueuePermission kQueuePermissionMap[] = {
    {L"PowershellService", L"Direct Interaction"},
    {L"AdminBackendService", L"Direct Interaction"},
};

constexpr wchar_t kBroadcast[] = L"Broadcast";
constexpr wchar_t kWaitAndPost[] = L"WaitForServerAndPostMsg";

/// What every user of this machine may ask of "System": plainly, or because the operation examines its sender itself.
constexpr const wchar_t* kOpenSystemHints[] = {L"IsWorkerInstalled", L"List", L"QueryWorker", kBroadcast};
constexpr const wchar_t* kSelfGuardedSystemHints[] = {L"AddWorker", L"RemoveWorker", kWaitAndPost};

/// What a peer that came with a ticket may reach.
constexpr const wchar_t* kTicketQueuePatterns[] = {L"*USB*", L"Desktop*", L"Session*"};
constexpr const wchar_t* kTicketQueues[] = {L"ChannelEvent", L"Filesystem", L"qv_admin"};

bool beginsWith(const wstr& text, std::wstring_view prefix) {
    return text.comparei(prefix.data(), prefix.size()) == 0;
}

bool isRoute(const wstr& target) {
    return target.front() == L'[' && target.find(L']') != wstr::npos;
}

const wchar_t* permissionFor(const wstr& queue) {
    for (const QueuePermission& entry : kQueuePermissionMap) {
        if (queue.equalsi(entry.queue)) return entry.permission;
    }
    return nullptr;
}

/// Unlike a worker, the authorisation may impersonate the peer of a direct channel.
PeerImpersonation impersonate(const MessageChannel& channel) {
    const DirectImpersonation permit;
    return PeerImpersonation{channel.security()};
}

bool isWhiteListed(const AccessRequest& request) {
    // The list would see only what stands before a zero, and the worker all of it.
    const bool wholeHint = request.hint.strlen() == request.hint.length();
    return (wholeHint && isOperationWhiteListed(request.queue, request.hint)) ||
           (request.queue.equalsi(kSystemQueue) && request.hint.equalsi(L"Echo"));
}

bool isOpenToTickets(const wstr& queue, const wstr& hint) {
    const auto matches = [&](const wchar_t* pattern) { return queue.wildMatch(pattern, /*caseSensitive=*/false); };
    return std::ranges::any_of(kTicketQueuePatterns, matches) || isOneOf(queue, kTicketQueues) ||
           (queue.equalsi(kSystemQueue) && hint.equalsi(L"CreateRemoteSessionChannel"));
}

/// For a peer that cannot be impersonated. What it asks "System" to pass on is judged by where it is going.
bool authorizeUnauthenticated(const AccessRequest& request) {
    if (isWhiteListed(request)) return true;

    const bool toSystem = request.queue.equalsi(kSystemQueue);
    const bool broadcast = toSystem && request.hint.equalsi(kBroadcast);
    wstr judged = request.queue;
    if (broadcast) {
        judged = request.bag.get(kBroadcastEventClass, L"");
    } else if (toSystem && request.hint.equalsi(kWaitAndPost)) {
        judged = request.bag.get(L"QueueName", L"");
    }

    const wstr package = request.auth().getAuthPackageName();
    if (beginsWith(package, L"TICKET") && isOpenToTickets(judged, request.hint)) return true;
    SysMessage(broadcast ? kDebug : kWarn, L"%s channel authorize FAILED, queue=%s, hint=%s", package, judged,
               request.hint);
    return false;
}

bool isOpenToLocalUsers(const AccessRequest& request) {
    if (request.queue.equalsi(L"winauth")) return beginsWith(request.hint, L"GSSAPI_");
    return request.queue.equalsi(kSystemQueue) &&
           (isOneOf(request.hint, kOpenSystemHints) ||
            (!request.onBehalf && isOneOf(request.hint, kSelfGuardedSystemHints)));
}

/// An administrator's filtered token counts on a direct channel.
bool belongsToAdministrators() {
    int member = FALSE;
    return coreportable::IsMemberOfAdministratorsGroup(nullptr, member) && member;
}

/// The user of the process that registered the worker here; empty for any other worker. Ends the thread's
/// impersonation.
wstr ownerOf(const Worker* worker) {
    if (!worker || !worker->owningChannel()) return {};
    const PeerImpersonation asOwner = impersonate(*worker->owningChannel());
    return asOwner ? coreportable::getUserDomainName() : wstr{};
}

bool authorizeByOwner(const AccessRequest& request) {
    const wstr caller = coreportable::getUserDomainName();
    if (!caller.empty() && caller.equalsi(ownerOf(request.worker))) {
        SysMessage(kTrace, L"User '%s' authorized by remote queue user name", caller);
        return true;
    }
    SysMessage(kDebug, L"User '%s' not authorized (not local admin), queue=%s, hint=%s", caller, request.queue,
               request.hint);
    return false;
}

/// The default rules, while the peer is impersonated.
bool authorizeLocalAdmin(const AccessRequest& request) {
    if (isWhiteListed(request)) return true;
    if (const wchar_t* permission = permissionFor(request.queue)) return authorizeByPermission(request, permission);

    AuthChannel& auth = request.auth();
    const wstr& processUser = g_authorizationSettings->processUserDomainName();
    if ((!processUser.empty() && auth.peer.user == processUser) || coreportable::isAdmin()) {
        auth.grants.administratorVerified = true;
        return true;
    }
    if (!request.channel.IsLocalPeer()) {
        SysMessage(kDebug, L"Non local User '%s' not authorized (not local admin), queue=%s, hint=%s",
                   coreportable::getUserDomainName(), request.queue, request.hint);
        return false;
    }
    return (auth.direct && belongsToAdministrators()) || isOpenToLocalUsers(request) || authorizeByOwner(request);
}

bool isBoundToWorker(const MessageChannel& channel) {
    return channel.authSetup.size() != 0;
}

bool authorizeBoundChannel(const MessageChannel& channel, const wstr& queue) {
    const wstr workerName = channel.authSetup.get(kSetupWorkerName, L"");
    if (queue.equalsi(workerName)) return true;
    SysMessage(kWarn, L"CertSsl restricted channel %s got bad queue %s", workerName, queue);
    return false;
}

bool authorize(MessageChannel& channel, const wstr& target, const wstr& hint, const PropertyBag& bag, bool onBehalf) {
    if (target.empty()) return false;
    const Ref<Worker> worker = FindWorker(target);
    const AccessRequest request{channel, worker.get(), worker ? worker->name() : target, hint, bag, onBehalf};
    if (isBoundToWorker(channel)) return authorizeBoundChannel(channel, request.queue);

    initiator& settings = *g_authorizationSettings;
    settings.load();
    if (request.auth().grants.administratorVerified && !isPermissionQueue(request.queue)) return true;

    const PeerImpersonation asPeer = impersonate(channel);
    if (!asPeer) return authorizeUnauthenticated(request);
    if (settings.registryMode()) {
        if (const auto verdict = authorizeByRegistry(request)) return *verdict;
    }
    return authorizeLocalAdmin(request);
}

/// Null when the message was made here, or came from a peer that this process chose to connect to. A post that came
/// while its channel closed is its peer's all the same.
MessageChannel* incomingChannelOf(const Message& message) {
    MessageChannel* channel = message.GetSenderChannel();
    return channel && channel->incoming ? channel : nullptr;
}

}  // namespace

bool authorizeMessage(const Message& message) {
    MessageChannel* channel = incomingChannelOf(message);
    if (!channel || message.IsResponse() || message.kind == MessageKind::Cancel) return true;

    const wstr target = message.GetTargetQueue();
    if (isRoute(target) && !isBoundToWorker(*channel)) return true;
    return authorize(*channel, target, message.hint, message.bag, /*onBehalf=*/false);
}

bool authorizePostOnBehalf(const Message& request, const wstr& queue, const wstr& hint, const PropertyBag& body) {
    MessageChannel* channel = incomingChannelOf(request);
    if (!channel) return true;

    // The post is addressed by a C string, whose target ends at a comma.
    const wstr target = queue.left(std::min(queue.strlen(), queue.find(L',')));
    if (isRoute(target) || !authorize(*channel, target, hint.c_str(), body, /*onBehalf=*/true)) return false;

    // The dispatch will not know whose post it is.
    const Ref<Worker> worker = FindWorker(target);
    return !worker || admitsPeer(*worker, *channel);
}

bool isPermissionQueue(const wstr& queue) {
    return permissionFor(queue) != nullptr;
}

}  // namespace CORE
