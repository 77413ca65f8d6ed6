// What brings a remote client into its session: the ticket that it connects with, and the hand-over of its channel.
#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include "admin/system_operations.h"
#include "security/server_tickets.h"
#include "security/tls/ticket_certificate.h"
#include "workers/framework.h"
#include "workers/plugins/plugin_isolation.h"

namespace CORE {
namespace {

constexpr wchar_t kIsolatedDesktopProgram[] = L"qvnd_isolate_desktop";

/// The desktop plug-in reads this item as the address of a channel.
constexpr wchar_t kChannelAddress[] = L"remoteSessionChannelRef";

bool isDesktopIsolated() {
    return isListedForIsolation(L"qvnd_desktop");
}

bool handToDesktop(const SystemCall& call, const MessageChannel& channel) {
    call.request.remove(kChannelAddress, /*all=*/true);
    if (!isDesktopIsolated()) call.request.addInt64(kChannelAddress, reinterpret_cast<intptr_t>(&channel));
    return call.relay(L"DesktopManager", L"FindVirtualChannelTicket", call.request);
}

void logTicketRequest(const MessageChannel* channel) {
    SysMessage(kInfo, L"Creating new ticket credential for incoming connection. Requested by '%s' with auth type '%s'",
               channel ? channel->peer().user : wstr{L"unspecified"},
               channel ? channel->connection.authPackageName : wstr{L"local"});
}

bool acceptsTicketsOverTls() {
    const wstr setting = wstr::readRegistryPolicyOverride(productRegPath() + L"\\Security\\AcceptTicketSSLAuth", L"1");
    return (setting.toUInt() & 1) != 0;
}

/// What the holder of a ticket is to expect of this server's certificate.
void addThumbprints(PropertyBag& response) {
    constexpr wchar_t kAllThumbprints[] = L"RELAYMESHALGORITHMSUPPORTED";
    PropertyBag certificate;
    getAuthSSLCertificateProperties(certificate);
    const wstr algorithm = certificate.get(L"ThumbprintAlgorithm", L"");
    const wstr thumbprint = certificate.get(L"Thumbprint", L"");
    if (algorithm.empty() || thumbprint.empty()) return;

    response.set(L"RELAYMESHSSLALGORITHM", algorithm);
    response.set(L"RELAYMESHSSLTHUMBPRINT", thumbprint);
    if (certificate.isBag(kAllThumbprints))
        response.setBag(kAllThumbprints, certificate.getBag(kAllThumbprints), /*copy=*/false);
}

}  // namespace

bool operation::createRemoteSessionChannel(const SystemCall& call) {
    MessageChannel* channel = call.item.GetChannel();
    if (!channel || !handToDesktop(call, *channel)) {
        SysMessage(kDebug, L"CreateRemoteSessionChannel FAILED");
        return false;
    }
    if (call.response.getBool(L"pending", false)) {
        SysMessage(kInfo, L"Client/agent channel pending qvss to start");
    } else {
        const int session = call.response.getInt(L"SessionId", -1);
        channel->sessionId = session;
        SysMessage(kInfo, L"Client/agent channel connected for session = %u", session);
    }
    return true;
}

bool operation::getAuthSslCertificateProperties(const SystemCall& call) {
    return getAuthSSLCertificateProperties(call.response);
}

bool operation::getAccessTicket(const SystemCall& call) {
    logTicketRequest(call.sender());
    wstr ticket = call.text(L"TICKET");
    if (ticket.empty()) ticket.newGuid();
    call.response.set(L"TICKET", ticket);

    wstr ticketResponse;
    if (call.request.getBool(L"USERESPONSE", false)) call.response.set(L"RESPONSE", ticketResponse.newGuid());
    Relaymesh::System()->AddServerAuthTicket(ticket, ticketResponse, call.number(L"TIMEOUT", 0));
    if (acceptsTicketsOverTls()) addThumbprints(call.response);
    return true;
}

bool operation::authTicket(const SystemCall& call) {
    // A peer declares its own program name, so that alone would admit anybody who can connect.
    const MessageChannel* channel = call.item.GetChannel();
    if (!channel || !channel->IsLocalPeer() || !channel->name().equalsi(kIsolatedDesktopProgram)) return false;
    if (!isDesktopIsolated()) {
        SysMessage(kWarn, L"AuthTicket called when not isolating qvnd_desktop");
        return false;
    }
    const wstr ticket = call.text(L"ticket");
    if (ticket.empty()) return false;

    if (call.request.getBool(L"add", false))
        addServerAuthTicket(ticket, call.text(L"ticketResponse"), call.number(L"validSeconds", 0));
    else
        removeServerAuthTicket(ticket);
    SysMessage(kDebug, L"AuthTicket request accepted");
    return true;
}

}  // namespace CORE
