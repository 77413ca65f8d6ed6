/*
 * Supplies the level names and lays out the text line of a record.
 */
#include "logging/log_record.h"

#include <iterator>

#include "logging/time_stamp.h"

namespace CORE {

const wchar_t* SysMessageText(SysMessageType type) {
    // Indexed by the numeric value of the type, so the order matters; the padding to five
    // characters keeps the columns aligned.
    static constexpr const wchar_t* kTexts[] = {L"TRACE", L"DEBUG", L"INFO ", L"WARN ", L"ERROR", L"FATAL"};
    // The cast turns a negative type into a huge index, so one comparison covers both ends.
    return static_cast<size_t>(type) < std::size(kTexts) ? kTexts[type] : L"UNKNOWN";
}

SysMessageRecord SysMessageRecord::notice(wstr threadName, wstr module, wstr text) {
    return {.text = std::move(text),
            .stamp = logTimeStamp(),
            .levelText = SysMessageText(kInfo),
            .threadName = std::move(threadName),
            .module = std::move(module),
            .threadId = GetCurrentThreadId()};
}

wstr SysMessageRecord::line() const {
    wstr line = stamp;
    // Only the low 16 bits are shown: process 70000, which is 0x11170, appears as 1170.
    line << L' ' << levelText << wstr::printf(L" (%04X-%04X)", LOWORD(GetCurrentProcessId()), LOWORD(threadId));
    line << L" <" << threadName << L"> [" << module << L"] " << text << L"\r\n";
    return line;
}

}  // namespace CORE
