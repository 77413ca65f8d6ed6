#include "logging/event_source.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/event_log.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <cstdlib>
#include <optional>

#include "logging/late_watch.h"

namespace CORE {

constinit ProcessWide<EventSource> g_eventSource;

namespace {

constexpr wchar_t kSourceName[] = L"Ostrel Pelm";
constexpr wchar_t kApplicationLogKey[] = L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr WORD kCategory = 9;
constexpr int kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// The values of "eventOverride" that shut somebody out.
constexpr int kOnlyForwardedEvents = 0;
constexpr int kOnlyLogEvents = 1;

/// The identifiers of the host's message table.
std::optional<DWORD> eventIdOf(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS: return 0x40000066;
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS: return 0x40000067;
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_AUDIT_FAILURE: return 0x80000068;
        case EVENTLOG_ERROR_TYPE: return 0xC0000069;
        default: return std::nullopt;
    }
}

void writeUnlessOverrideIs(int excluding, WORD type, const wchar_t* text) {
    if (!text || !*text || g_eventSource->refreshEventOverride() == excluding) return;
    g_eventSource->reportWindowsEvent(type, text);
}

}  // namespace

int EventSource::refreshEventOverride() {
    if (tearingDown()) return override_;
    if (coresync lock{lock_}; !std::exchange(settingsRead_, true)) {
        settings_.init(productRegPath(), corestrmap<wchar_t>{L"eventOverride=0"}, /*watch=*/false, /*policy=*/true);
        lock.unlock();
        watchFromNowOn(settings_);
    }
    return override_ = settings_.getInt(L"eventOverride");
}

HANDLE EventSource::handle() {
    const coresync lock{lock_};
    if (!handle_) handle_.reset(RegisterEventSourceW(nullptr, kSourceName));
    return handle_.get();
}

void EventSource::reportWindowsEvent(WORD type, const wchar_t* text) {
    const HANDLE source = handle();
    if (!source) return;
    const std::optional<DWORD> id = eventIdOf(type);
    if (!id) {
        SysMessage(kError, L"WriteWindowEvent: Bad wType=%u, Text=%s", type, text);
        return;
    }
    const Unique<TOKEN_USER*, std::free> user{coreportable::getTokenInfoFromThread(nullptr)};
    ReportEventW(source, type, kCategory, *id, user ? user->User.Sid : nullptr, 1, 0, &text, nullptr);
}

void SysInstallEvents() {
    const wstr key = wstr{kApplicationLogKey} + kSourceName;
    if (!key.writeRegistry(/*wow32=*/false)) {
        SysMessage(kTrace, L"Failed to install event source - error %s", wstr::formatError(GetLastError()));
        return;
    }
    const wstr program = wstr::getModuleName();
    program.writeRegistry(key + L"\\EventMessageFile", REG_SZ);
    program.writeRegistry(key + L"\\CategoryMessageFile", REG_SZ);
    wstr{int{kCategory}}.writeRegistry(key + L"\\CategoryCount", REG_DWORD);
    wstr{kTypesSupported}.writeRegistry(key + L"\\TypesSupported", REG_DWORD);
}

void WriteWindowEvent(unsigned short type, unsigned short /*category*/, unsigned long /*eventId*/,
                      const wchar_t* text) {
    writeUnlessOverrideIs(kOnlyLogEvents, type, text);
}

void WriteWindowsEventFromSysmsg(unsigned short type, unsigned short /*category*/, unsigned long /*eventId*/,
                                 const wchar_t* text) {
    writeUnlessOverrideIs(kOnlyForwardedEvents, type, text);
}

}  // namespace CORE
