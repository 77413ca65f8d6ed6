#include "messaging/channel/channel_log.h"

#include "messaging/channel/message_channel.h"

#include <cstdarg>

namespace CORE::detail {

void writeChannelLine(SysMessageType type, const wchar_t* operation, const MessageChannel* channel,
                      const wchar_t* format, ...) {
    const DWORD lastError = GetLastError();
    va_list arguments;
    va_start(arguments, format);
    const wstr text = wstr::vprintf(format, arguments);
    va_end(arguments);
    SysMessage(type, L"%s(): Channel %s (0x%p): %s", operation, channel ? channel->name() : wstr{}, channel, text);
    SetLastError(lastError);
}

}  // namespace CORE::detail
