// The registry of external protocols, and opening a channel by a protocol's name.
#include "transports/external/protocol_registry.h"

#include <relaymesh/log.h>

#include "libs/common/scope_exit.h"
#include "transports/external/message_channel_external.h"
#include "workers/framework.h"

namespace CORE {

constinit ProcessWide<ChannelProtocolRegistry> g_channelProtocolRegistry;

namespace {

MessageChannel* connectExternalChannel(const wchar_t* user, const wchar_t* credential, const wchar_t* host,
                                       const wchar_t* domain, const wchar_t* protocol, const wchar_t* packages,
                                       const wchar_t* ticket) {
    const wstr name{protocol};
    ExternalChannel* const transport = ExternalChannel::create(name);
    if (!transport) {
        SysMessage(kError, L"ConnectChannel called for non-existing external protocol = %s", name);
        return nullptr;
    }

    // The caller's reference is taken first: an open that fails may already have ended the connection, and its one.
    auto channel = Ref<MessageChannel>::share(&MessageChannelExternal::of(*transport));
    const ScopeExit abortUnlessHandedOut{[&channel] {
        if (channel) channel->Abort();
    }};
    const bool opened = ticket ? transport->ChannelOpenTicket(host, ticket)
                               : transport->ChannelOpen(user, credential, host, domain, packages);
    return opened ? channel.detach() : nullptr;
}

/// The registry under its lock. The framework knows of external channels from its first use on.
struct LockedRegistry {
    LockedRegistry() { framework().customConnector = connectExternalChannel; }

    const coresync lock{g_channelProtocolRegistry->lock};
    std::map<wstr, ExternalChannel::Factory>& factories = g_channelProtocolRegistry->factories;
};

}  // namespace

bool ExternalChannel::AddChannelProtocol(const wchar_t* name, Factory factory) {
    const LockedRegistry registry;
    if (!name || !*name || !factory || IsBuiltInChannelProtocol(name)) return false;
    return registry.factories.emplace(name, factory).second;
}

void ExternalChannel::RemoveChannelProtocol(const wchar_t* name) {
    LockedRegistry{}.factories.erase(name);
}

bool ExternalChannel::IsChannelProtocolInstalled(const wchar_t* name) {
    return LockedRegistry{}.factories.contains(name);
}

corestrvec<wchar_t> ExternalChannel::GetExternalChannelProtocols() {
    const LockedRegistry registry;
    corestrvec<wchar_t> names;
    for (const auto& [name, factory] : registry.factories) names.push_back(name);
    return names;
}

ExternalChannel* ExternalChannel::create(const wstr& name) {
    const LockedRegistry registry;
    const auto found = registry.factories.find(name);
    return found == registry.factories.end() ? nullptr : found->second();
}

}  // namespace CORE
