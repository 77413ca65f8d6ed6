// The newer form of the connection callback, derived from the legacy one, and how both reach the plug-ins.
#include "libs/common/modules.h"
#include "libs/common/scope_exit.h"
#include "workers/channel_registry.h"
#include "workers/framework.h"
#include "workers/program_names.h"

#include <optional>
#include <utility>

namespace CORE {
namespace {

/// The arguments of a legacy callback.
struct LegacyRecord {
    channelTypes type;
    bool incoming;
    bool local;
    const wchar_t* peerName;
    bool connected;
    MessageChannel* channel;
};

/// The event that the adapter is raising on this thread; the newer form alone tells too little to pass it on.
constinit thread_local const LegacyRecord* g_currentRecord = nullptr;

std::optional<ChannelType> ClassifyChannelType(const LegacyRecord& record) {
    const wstr ownName = g_messaging->programName();
    const auto pairsNodeManagerWith = [own = ownName.view(), peer = record.peerName](std::wstring_view other) {
        return (own == kNodeManagerProgram && peer == other) || (own == other && peer == kNodeManagerProgram);
    };
    if (pairsNodeManagerWith(kClientProgram))
        return record.local ? ChannelType::LocalPairing : ChannelType::RemotePairing;
    if (record.local && pairsNodeManagerWith(kSessionManagerProgram)) return ChannelType::LocalPairing;

    switch (record.type) {
        case channelTypes::sharedMemory:
        case channelTypes::sharedMemoryClient: return ChannelType::SharedMemory;
        case channelTypes::socket: return ChannelType::Socket;
        case channelTypes::external: return ChannelType::Custom;
    }
    return std::nullopt;
}

void raise(Relaymesh::ChannelCallback callback, const LegacyRecord& record) {
    if (const auto type = ClassifyChannelType(record)) {
        callback(*type, record.connected ? ChannelEvent::Connected : ChannelEvent::Disconnected, record.channel);
    }
}

bool PluginNotify(void* context, wstr /*modulePath*/,
                  HINSTANCE module) {  // NOLINT(performance-unnecessary-value-param)
    const auto& record = *static_cast<const LegacyRecord*>(context);
    if (const auto legacy = entryOf<Relaymesh::ConnectionCallback>(module, "ChannelCallbackEx")) {
        legacy(record.type, record.incoming, record.local, record.peerName, record.connected, record.channel);
    } else if (const auto newer = entryOf<Relaymesh::ChannelCallback>(module, "ChannelCallback")) {
        raise(newer, record);
    }
    return true;
}

void notifyEveryPlugin(LegacyRecord record) {
    if (!g_messaging->isShuttingDown()) Relaymesh::EnumPlugins(&record, PluginNotify);
}

}  // namespace

void channelCallbackAdapter(channelTypes type, bool incoming, bool local, const wchar_t* peerName, bool connected,
                            MessageChannel* channel) {
    const Relaymesh::ChannelCallback callback = framework().channelCallback;
    if (!callback) return;

    const LegacyRecord record{type, incoming, local, peerName ? peerName : L"", connected, channel};
    const ScopeExit restore{[outer = std::exchange(g_currentRecord, &record)] { g_currentRecord = outer; }};
    raise(callback, record);
}

void Relaymesh::notifyPlugins(ChannelType /*type*/, ChannelEvent /*event*/, MessageChannel* channel) {
    if (channel && g_currentRecord && g_currentRecord->channel == channel) notifyEveryPlugin(*g_currentRecord);
}

void Relaymesh::notifyPluginsEx(channelTypes type, bool incoming, bool local, const wchar_t* peerName, bool connected,
                                MessageChannel* channel) {
    notifyEveryPlugin({type, incoming, local, peerName ? peerName : L"", connected, channel});
}

}  // namespace CORE
