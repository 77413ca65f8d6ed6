#include <relaymesh/external_channel.h>
#include <relaymesh/log.h>

#include "security/auth_channel.h"
#include "transports/external/message_channel_external.h"
#include "workers/framework.h"

namespace CORE {

ExternalChannel::ExternalChannel(const wchar_t* protocolName)
    : channel_{new MessageChannelExternal{*this, protocolName}} {
    framework().ensureAuthPackages();
}

ExternalChannel::~ExternalChannel() {
    channel_->transportDestroyed();
}

bool ExternalChannel::ChannelOpenTicket(const wchar_t* /*host*/, const wchar_t* /*ticket*/) {
    SysMessage(kDebug, L"ExternalChannel::ChannelOpenTicket not implemented");
    return false;
}

long ExternalChannel::AddRef() {
    return channel_->AddRef();
}

long ExternalChannel::Release() {
    return channel_->Release();
}

void ExternalChannel::Abort() {
    channel_->Abort();
}

bool ExternalChannel::isAborted() const {
    return channel_->IsClosing();
}

bool ExternalChannel::SetAuthPackages(const wchar_t* list) {
    return AuthChannel::of(*channel_).SetAuthPackages(list);
}

void ExternalChannel::SetAuthTicket(const wchar_t* ticket) {
    SetAuthPackages(kPackageTicketSsl);
    AuthChannel::of(*channel_).SetAuthTicket(ticket, nullptr);
}

bool ExternalChannel::SetPreferredAuthPackage(bool incoming, const wchar_t* name) {
    return AuthChannel::of(*channel_).SetPreferredAuthPackage(incoming, name);
}

bool ExternalChannel::AuthenticateIncoming() {
    return Ref<MessageChannel>::share(channel_)->Authenticate(channelTypes::external, /*incoming=*/true);
}

bool ExternalChannel::AuthenticateOutgoing(const wchar_t* peerName, const wchar_t* domain, const wchar_t* user,
                                           const wchar_t* credential) {
    return Ref<MessageChannel>::share(channel_)->Authenticate(channelTypes::external, /*incoming=*/false, peerName,
                                                              domain, user, credential);
}

void ExternalChannel::AuthenticateLocal() {
    channel_->SendLocalStartup(/*noWait=*/false);
}

void ExternalChannel::UseKeepAlive(uint32_t milliseconds) {
    channel_->UseKeepAlive(milliseconds);
}

}  // namespace CORE
