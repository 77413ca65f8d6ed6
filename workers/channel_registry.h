#pragma once

// The list of the process's live channels, and how the host and the plug-ins hear that one has come or gone.

#include <relaymesh/channel_types.h>

namespace CORE {

/// Lists a channel that has become live and raises the connected callback, unless the framework is shutting down.
void OnChannelConnected(MessageChannel& channel);

/// Leaves nobody waiting on a channel that has ended, raises the disconnected callback and takes it off the list.
void OnChannelDeleted(MessageChannel& channel);

/// Tells the host. The two above do it for a channel with `notify`; for any other its owner does.
void raiseConnectionCallback(MessageChannel& channel, bool connected);

/// At shutdown.
void abortAllChannels();

/// A connection callback of the legacy form that raises the host's callback of the newer form.
void channelCallbackAdapter(channelTypes type, bool incoming, bool local, const wchar_t* peerName, bool connected,
                            MessageChannel* channel);

}  // namespace CORE
