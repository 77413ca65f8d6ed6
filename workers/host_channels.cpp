// What a host does with channels: opens, holds, asks about and closes them, and admits peers by ticket.
#include "messaging/channel/message_channel.h"
#include "workers/connect_request.h"
#include "workers/framework.h"
#include "workers/hooks.h"
#include "workers/program_names.h"

#include <relaymesh/coreosver.h>
#include <relaymesh/log.h>

namespace CORE {
namespace {

/// 0, the transport's default, for a text that is no port number.
unsigned short portFrom(const wstr& text) {
    const unsigned long port = text.isNum() ? text.toUInt() : 0;
    return port <= UINT16_MAX ? static_cast<unsigned short>(port) : 0;
}

/// Whether the channel joins a node manager and a client, called `client`, on another machine.
bool linksRemoteClient(const MessageChannel& channel, std::wstring_view client) {
    const wstr own = g_messaging->programName();
    const wstr peer = channel.name();
    const wstr& accepting = channel.incoming ? own : peer;
    const wstr& connecting = channel.incoming ? peer : own;
    return !channel.IsLocalPeer() && accepting.view() == kNodeManagerProgram && connecting.view() == client;
}

/// Connections to an isolated plug-in arrive at the node manager, so that is where its tickets must be.
bool ticketsLiveInNodeManager() {
    return !isolatedPluginName().empty();
}

PropertyBag ticketChange(bool add, const wchar_t* ticket) {
    PropertyBag change;
    change.addBool(L"add", add);
    change.add(L"ticket", ticket);
    return change;
}

}  // namespace

MessageChannel* Relaymesh::ConnectChannel(channelTypes type, const wchar_t* user, const wchar_t* password,
                                          const wchar_t* machine, const wchar_t* domain, const wchar_t* portText,
                                          const wchar_t* package, unsigned short port, channelErrorTypes* error) {
    framework().ensureAuthPackages();
    ConnectRequest request{.type = type,
                           .user = noneIfEmpty(user),
                           .credential = noneIfEmpty(password),
                           .machine = noneIfEmpty(machine),
                           .domain = noneIfEmpty(domain),
                           .packages = noneIfEmpty(package)};
    if (type == channelTypes::socket) request.port = port != 0 ? port : portFrom(portText);
    if (const Connector connect = builtInConnector(type)) return connect(request, error).detach();

    if (const CustomConnector connect = framework().customConnector; connect && type == channelTypes::external) {
        if (MessageChannel* const channel = connect(request.user, request.credential, request.machine, request.domain,
                                                    noneIfEmpty(portText), request.packages, nullptr)) {
            return channel;
        }
    }
    SysMessage(kError, L"ConnectChannel called with bad channel type, type=%u", static_cast<uint32_t>(type));
    return nullptr;
}

MessageChannel* Relaymesh::ConnectChannel(ChannelType type, ChannelTarget target, const wchar_t* user,
                                          const wchar_t* password, const wchar_t* machine, const wchar_t* domain,
                                          const wchar_t* portText, const wchar_t* package, unsigned short port) {
    const auto connect = [&](channelTypes legacyType) {
        return ConnectChannel(legacyType, user, password, machine, domain, portText, package, port);
    };
    if (target == ChannelTarget::ClientServer) {
        return type == ChannelType::SharedMemory ? connect(channelTypes::sharedMemoryClient) : nullptr;
    }
    switch (type) {
        case ChannelType::SharedMemory: return connect(channelTypes::sharedMemory);
        case ChannelType::Socket: return connect(channelTypes::socket);
        case ChannelType::Custom: return connect(channelTypes::external);
        default: return nullptr;
    }
}

void Relaymesh::ChannelAddRef(MessageChannel* channel) {
    if (channel) channel->AddRef();
}

void Relaymesh::ChannelRelease(MessageChannel* channel) {
    if (channel) channel->Release();
}

void Relaymesh::CloseChannel(MessageChannel* channel) {
    if (!channel) return;
    if (linksRemoteClient(*channel, kClientProgram)) {
        channel->Abort();
    } else {
        channel->CloseGraceful();
    }
}

MessageChannel* Relaymesh::GetSessionChannel() {
    return g_messaging->getSessionChannel().detach();
}

int Relaymesh::ChannelClientSessionId(MessageChannel* channel) {
    if (!channel) return -1;
    const bool carriesSession = linksRemoteClient(*channel, kClientProgram) || linksRemoteClient(*channel, kClientRole);
    return carriesSession ? channel->sessionId.load() : static_cast<int>(channel->peer().session);
}

wstr Relaymesh::getProtocolName(MessageChannel* channel) {
    return channel ? channel->GetProtocolName() : wstr{};
}

wstr Relaymesh::channelErrorTypeName(int value) {
    return channelErrorName(static_cast<channelErrorTypes>(value));
}

bool Relaymesh::IsNodeManagerRunning() {
    const wstr name = coreosver::globalName(L"kelvikService_QVND");
    const UniqueHandle serviceEvent{OpenEventW(SYNCHRONIZE, FALSE, name)};
    return serviceEvent || GetLastError() == ERROR_ACCESS_DENIED;
}

void Relaymesh::AddServerAuthTicket(const wchar_t* ticket, const wchar_t* ticketResponse, unsigned long validSeconds) {
    if (!noneIfEmpty(ticket)) return;
    if (ticketsLiveInNodeManager()) {
        PropertyBag change = ticketChange(true, ticket);
        change.add(L"ticketResponse", ticketResponse);
        change.add(L"validSeconds", wstr{validSeconds});
        PostMsg(L"[]System", L"AuthTicket", change);
    } else if (g_workerHooks.addServerAuthTicket) {
        g_workerHooks.addServerAuthTicket(ticket, ticketResponse, validSeconds);
    }
}

void Relaymesh::RemoveServerAuthTicket(const wchar_t* ticket) {
    if (!noneIfEmpty(ticket)) return;
    if (ticketsLiveInNodeManager()) {
        PropertyBag change = ticketChange(false, ticket);
        PostMsg(L"[]System", L"AuthTicket", change);
    } else if (g_workerHooks.removeServerAuthTicket) {
        g_workerHooks.removeServerAuthTicket(ticket);
    }
}

}  // namespace CORE
