#include "security/auth_channel.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <utility>

#include "libs/common/runtime/deadline.h"
#include "security/package_registry.h"

namespace CORE {
namespace {

constinit thread_local bool t_mayImpersonateDirectPeers = false;

}  // namespace

uint32_t getAuthMsgTimeout() {
    const wstr seconds = wstr::readRegistry(productRegPath() + L"\\Authenticate\\MsgTimeoutSeconds", L"300");
    return secondsToMs(seconds.toUInt());
}

bool AuthChannel::SetAuthPackages(const wchar_t* list) {
    if (!list || !*list) return false;
    private_.packageList = wstr{list}.split(L',');
    return true;
}

bool AuthChannel::SetPreferredAuthPackage(bool incoming, const wchar_t* name) {
    const coresync hold{g_authPackageRegistry->lock};
    if (!AuthPackage::IsAuthPackageInstalled(name)) return false;
    private_.incoming = incoming;
    if (private_.packageList.empty()) private_.setupPackageList();
    private_.packageList.emplace(private_.packageList.begin(), name);
    return true;
}

void AuthChannel::SetAuthTicket(const wchar_t* ticket, const wchar_t* second) {
    private_.ticket ^= ticket;
    private_.secondTicket ^= second;
}

bool AuthChannel::OutgoingChannel(MessageChannel& channel, const wchar_t* target, const wchar_t* domain,
                                  const wchar_t* user, const wchar_t* password) {
    peer.machine = target;
    return private_.negotiateAsClient(channel, {domain, user, password});
}

bool AuthChannel::IncomingChannel(MessageChannel& channel) {
    return private_._rmxIncomingChannel(channel);
}

bool AuthChannel::incomingAuthPacket(MessageChannel& channel, MsgBinary& packet) {
    if (incomingAuthState == IncomingAuthState::NotStarted) return private_.beginPooled(channel, packet);
    return private_._rmxIncomingAuthMsg(channel, &packet, nullptr);
}

bool AuthChannel::incomingAuthMessage(MessageChannel& channel, MessagePtr token) {
    return private_._rmxIncomingAuthMsg(channel, nullptr, token.get());
}

void AuthChannel::channelClosed(MessageChannel& channel) {
    // A channel that has authenticated on a thread of its own may be given to the pooled reader afterwards.
    if (channel.pooledReader && channel.incoming && !channel.isAuthenticated()) private_.endPooled(channel);
}

bool AuthChannel::wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) {
    return private_.package && private_.package->wrap(data, header, trailer);
}

bool AuthChannel::unwrap(MsgBinary& data, MsgBinary* plain) {
    return private_.package && private_.package->unwrap(data, plain);
}

void AuthChannel::getCapabilities(PropertyBag& out) {
    if (private_.package) private_.package->getCapabilities(out);
}

bool AuthChannel::authenticated() {
    return private_.package && private_.package->authenticated();
}

void AuthChannel::queryInfo(int what, PropertyBag& out) {
    if (private_.package) private_.package->queryInfo(what, out);
}

wstr AuthChannel::getAuthPackageName() {
    return private_.package ? private_.packageInt->name : wstr{};
}

bool AuthChannel::Impersonate() {
    if (!private_.incoming) {
        SysMessage(kDebug,
                   L"CORE::AuthChannel::Impersonate(): Cannot impersonate incoming msgs on an outgoing channel");
        return false;
    }
    if (direct && !t_mayImpersonateDirectPeers) {
        SysMessage(kDebug, L"CORE::AuthChannel::Impersonate(): Cannot impersonate incoming msgs on a DSMC");
        return false;
    }
    return private_.package && private_.package->Impersonate();
}

void AuthChannel::RevertToSelf() {
    if (private_.package) private_.package->RevertToSelf();
}

bool AuthChannel::canImpersonate() {
    if (!private_.incoming || (direct && !t_mayImpersonateDirectPeers)) return false;
    return private_.package && private_.package->canImpersonate();
}

DirectImpersonation::DirectImpersonation() : before_{std::exchange(t_mayImpersonateDirectPeers, true)} {}

DirectImpersonation::~DirectImpersonation() {
    t_mayImpersonateDirectPeers = before_;
}

}  // namespace CORE
