// What a work item knows of the sender of its request. A relay's record of the first sender comes first, then the peer
// of the channel, then this process.
#include <relaymesh/coreportable.h>
#include <relaymesh/work_item.h>

#include "messaging/routing/route_lookup.h"
#include "workers/work_item_int.h"

namespace CORE {
namespace {

const RemoteInfoRecord* firstSender(const WorkItemInt& item) {
    return item.request() ? item.request()->remoteInfo.get() : nullptr;
}

ChannelSecurity* senderSecurity(const WorkItemInt& item) {
    return item.request() ? item.request()->GetAuthChannel() : nullptr;
}

/// Null for a sender in this process.
template <class T>
const T* senderFact(const WorkItemInt& item, T RemoteInfoRecord::* relayed, T PeerIdentity::* direct) {
    if (const RemoteInfoRecord* record = firstSender(item)) return &(record->*relayed);
    if (const ChannelSecurity* security = senderSecurity(item)) return &(security->peer.*direct);
    return nullptr;
}

}  // namespace

MessageChannel* WorkItem::GetChannel() const {
    const Message* request = pint_->request();
    if (!request) return nullptr;
    return request->GetOriginChannel() ? request->GetOriginChannel() : request->GetChannel();
}

MessageChannel* WorkItem::GetDirectChannelForWorkItem() const {
    const Message* request = pint_->request();
    return request && request->GetOriginChannel() ? request->GetChannel() : nullptr;
}

void WorkItem::QueryAuthInfo(int what, PropertyBag& out) {
    // The sender's channel, not the one that answers go back over: a post that came while its channel closed has lost
    // that one, and its sender is still the peer who negotiated the package.
    const MessageChannel* channel = pint_->senderChannel();
    if (channel && what != 0) channel->security().queryInfo(what, out);
    out.set(L"AuthPackageName", channel ? channel->security().getAuthPackageName() : wstr{L"NONE"});
}

bool WorkItem::Impersonate() {
    return !pint_->request() || pint_->request()->Impersonate();
}

void WorkItem::RevertToSelf() {
    if (pint_->request()) pint_->request()->RevertToSelf();
}

unsigned long WorkItem::msgPid() const {
    const uint32_t* pid = senderFact(*pint_, &RemoteInfoRecord::pid, &PeerIdentity::pid);
    return pid ? *pid : 0;
}

unsigned long WorkItem::msgSessionId() const {
    const uint32_t* session = senderFact(*pint_, &RemoteInfoRecord::session, &PeerIdentity::session);
    return session ? *session : coreportable::getSessionId();
}

bool WorkItem::msgSecureParams() const {
    const bool* proven = senderFact(*pint_, &RemoteInfoRecord::secureParams, &PeerIdentity::secureParams);
    return proven && *proven;
}

wstr WorkItem::msgExecutablePath() const {
    const wstr* path = senderFact(*pint_, &RemoteInfoRecord::executable, &PeerIdentity::exePath);
    return path ? *path : wstr{};
}

wstr WorkItem::msgExecutableName() const {
    if (const RemoteInfoRecord* record = firstSender(*pint_))
        return wstr::dropSuffix(wstr::lastPath(record->executable));
    const ChannelSecurity* security = senderSecurity(*pint_);
    return security ? security->peer.exe : GetExeBaseName();
}

wstr WorkItem::msgMachineName() const {
    const wstr* machine = senderFact(*pint_, &RemoteInfoRecord::machine, &PeerIdentity::machine);
    return machine ? *machine : GetComputerNameString();
}

wstr WorkItem::msgUserDomainName() const {
    const wstr* user = senderFact(*pint_, &RemoteInfoRecord::user, &PeerIdentity::user);
    return user ? *user : coreportable::getUserDomainName();
}

bool WorkItem::msgIsLocal() const {
    return !senderSecurity(*pint_);
}

bool WorkItem::msgIsAuthenticated() const {
    ChannelSecurity* security = senderSecurity(*pint_);
    return !security || firstSender(*pint_) || security->authenticated();
}

bool WorkItem::msgIsSameMachine() const {
    const MessageChannel* channel = pint_->senderChannel();
    return !channel || channel->IsLocalPeer();
}

}  // namespace CORE
