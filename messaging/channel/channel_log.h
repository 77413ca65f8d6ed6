#pragma once

#include <relaymesh/channel_types.h>
#include <relaymesh/log.h>

namespace CORE {

namespace detail {
void writeChannelLine(SysMessageType type, const wchar_t* operation, const MessageChannel* channel,
                      const wchar_t* format, ...);
}

/// Logs "<operation>(): Channel <name> (0x<address>): <text>". Strings are passed as for SysMessage.
template <class... Arguments>
void logChannel(SysMessageType type, const wchar_t* operation, const MessageChannel* channel, const wchar_t* format,
                const Arguments&... arguments) {
    if (isLoggingAtLevel(type)) {
        detail::writeChannelLine(type, operation, channel, format, detail::logArgument(arguments)...);
    }
}

template <class... Arguments>
void logChannel(SysMessageType type, const wchar_t* operation, const MessageChannel& channel, const wchar_t* format,
                const Arguments&... arguments) {
    logChannel(type, operation, &channel, format, arguments...);
}

}  // namespace CORE
