#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/external_channel.h>

#include <map>

#include "libs/common/process_wide.h"

namespace CORE {

/// The protocols that plug-ins have registered. It outlasts a shutdown.
struct ChannelProtocolRegistry {
    corecritsec lock;
    std::map<wstr, ExternalChannel::Factory> factories;
};

extern ProcessWide<ChannelProtocolRegistry> g_channelProtocolRegistry;

}  // namespace CORE
