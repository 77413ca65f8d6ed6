// What the client's and the server's negotiation have in common.
#include "security/auth_channel_int.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/product.h>

#include "security/auth_channel.h"
#include "security/negotiation.h"
#include "security/package_registry.h"

namespace CORE {
namespace {

/// No real package comes near this; without a limit a peer could hold an authentication slot for ever.
constexpr unsigned kMaxPackageRounds = 32;

corestrvec<wchar_t> configuredPackages(bool incoming) {
    const wstr value = incoming ? L"\\Authenticate\\AuthPackagesIncoming" : L"\\Authenticate\\AuthPackagesOutgoing";
    corestrvec<wchar_t> names = wstr::readRegistry(productRegPath() + value, L"").split(L'\0');
    if (!names.empty()) return names;

    const wstr builtIn = incoming ? L"CERTSSL,TICKETSSL,SSPI" : L"SSPI,NONE";
    return (builtIn + L',' + AuthPackage::GetExternalAuthPackages().join(L',')).split(L',');
}

}  // namespace

AuthChannelInt::AuthChannelInt(AuthChannel& owner)
    : ownMachine{coreportable::getComputerDomainName()}, owner_{owner}, timeoutMs_{getAuthMsgTimeout()} {}

AuthChannelInt::~AuthChannelInt() {
    if (!completedChannel_ || !isLoggingAtLevel(kDebug)) return;
    const PeerIdentity& peer = owner_.peer;
    const wstr user = packageIs(kPackageSspi) ? wstr::printf(L", user %s, ", peer.user.c_str()) : wstr{L","};
    if (incoming) {
        SysMessage(kDebug,
                   L"CORE::AuthChannelInt::~AuthChannelInt(): Closed incoming %s channel from machine %s%s channel %p",
                   protocolName_, peer.machine, user, completedChannel_);
    } else if (!peer.machine.empty()) {
        SysMessage(kDebug,
                   L"CORE::AuthChannelInt::~AuthChannelInt(): Closed outgoing %s channel to machine %s%s channel %p",
                   protocolName_, peer.machine, user, completedChannel_);
    } else {
        SysMessage(kDebug, L"CORE::AuthChannelInt::~AuthChannelInt(): Closed outgoing %s channel%s channel %p",
                   protocolName_, user, completedChannel_);
    }
}

bool AuthChannelInt::setupPackageList() {
    if (packageList.empty()) packageList = configuredPackages(incoming);

    const coresync hold{g_authPackageRegistry->lock};
    if (!g_authPackageRegistry->factories) return false;
    std::erase_if(packageList, [](const wstr& name) { return !AuthPackage::IsAuthPackageInstalled(name); });
    return !packageList.empty();
}

bool AuthChannelInt::preparePackageList(const NegotiationStep& step) {
    return setupPackageList() ||
           step.fail(channelErrorTypes::authPackage, kInfo, L"Authentication missing package list for negotiation");
}

bool AuthChannelInt::createAuthInstance(MessageChannel& channel, const wstr& name) {
    package.reset(AuthPackage::CreateAuthPackage(name));
    if (!package) {
        return NegotiationStep{L"CORE::AuthChannelInt::createAuthInstance", channel}.fail(
            channelErrorTypes::outOfResources, kInfo, L"Negotiated package removed locally");
    }
    packageInt = &AuthPackageInt::attach(*package, name);
    packageInt->channel = &channel;
    packageInt->timeoutMs = timeoutMs_;
    packageInt->ticket = ticket;
    packageInt->secondTicket = secondTicket;
    packageInt->protocolMinor = owner_.peer.protocolMinor;

    if (channel.authSetup.size() != 0) package->PackageSetup(channel.authSetup);
    return true;
}

bool AuthChannelInt::runPackageStep(MessageChannel& channel, MsgBinary* in) {
    if (++packageRounds_ > kMaxPackageRounds) {
        return NegotiationStep{L"CORE::AuthChannelInt::runPackageStep", channel}.fail(
            packageInt->failureCode, kInfo, L"Authentication not done after %u package rounds", kMaxPackageRounds);
    }
    MsgBinary out;
    const bool stepped =
        incoming ? package->serverStep(*in, out, packageDone_) : package->clientStep(in, out, packageDone_);
    if (!stepped) return failPackage();
    if (out.empty() || channel.SendRawPacket(out, packageInt->timeoutMs)) return true;
    owner_.errorType = channelErrorTypes::authChannelDown;
    return false;
}

bool AuthChannelInt::exchangePackageTokens(MessageChannel& channel) {
    while (!packageDone_) {
        MsgBinary in;
        if (!channel.RecvRawPacket(in, packageInt->timeoutMs)) {
            owner_.errorType = channelErrorTypes::authChannelDown;
            return false;
        }
        if (!runPackageStep(channel, &in)) return false;
    }
    return true;
}

bool AuthChannelInt::failPackage() {
    owner_.errorType = packageInt->failureCode;
    return false;
}

bool AuthChannelInt::packageIs(const wchar_t* name) const {
    return packageInt->name.equalsi(name);
}

bool AuthChannelInt::proofApplies(const MessageChannel& channel) const {
    return owner_.peer.protocolMinor >= minor::kIdentityInNegotiation && !owner_.direct && channel.IsLocalPeer();
}

wstr AuthChannelInt::identityPart(const wstr& user) const {
    return packageIs(kPackageSspi) ? wstr::printf(L" connected as : %s,", user.c_str()) : wstr{L","};
}

void AuthChannelInt::complete(MessageChannel& channel, const wstr& user) {
    protocolName_ = channel.GetProtocolName();
    completedChannel_ = &channel;
    channel.connection = {.connectTime = wstr::timeStamp(L'-', L'.', 0),
                          .authPackageName = packageInt->name,
                          .remoteMachine = owner_.peer.machine,
                          .userDomain = user};
}

}  // namespace CORE
