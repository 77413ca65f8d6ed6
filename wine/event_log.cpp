/*
 * Replaces three event log functions with versions that keep each reported event as a registry
 * entry, and lets callers read the entries back or clear them. A handle from registration is a
 * heap object that carries the source's name; reporting copies that name into the entry, and
 * deregistering deletes the object, so the handle must not be used afterwards. Writer and reader
 * share only the registry layout, so a change to the order of the fields has to be made on both
 * sides.
 */
#include "wine/event_log.h"

#include <sddl.h>

#include "libs/common/unique.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

// Each entry is a numbered sub-key. Its one value holds the fields in the order of EventLogEntry, each ended by a zero.
constexpr wchar_t kLogKey[] = L"Software\\Wine\\Stand-ins\\EventLog";
constexpr size_t kLongestString = 31'839;
// Source, type, category, id and user; whatever follows them in an entry is its strings.
constexpr size_t kFixedFields = 5;

struct Source {
    std::wstring name;
};

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::wstring entryKey(unsigned number) {
    return std::wstring{kLogKey} + L'\\' + std::to_wstring(number);
}

// Takes the lowest free number. The disposition tells whether this call made the key, so two
// processes that try the same number cannot both take it: the one that finds it existing goes on
// to the next.
bool append(const std::wstring& fields) {
    for (unsigned number = 0;; ++number) {
        CORE::UniqueKey key;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, entryKey(number).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            key.put(), &disposition) != ERROR_SUCCESS) {
            return false;
        }
        if (disposition != REG_CREATED_NEW_KEY) continue;
        return RegSetValueExW(key.get(), nullptr, 0, REG_BINARY, reinterpret_cast<const BYTE*>(fields.data()),
                              static_cast<DWORD>(fields.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
}

/// Empty when there is no such entry.
std::vector<std::wstring> readFields(unsigned number) {
    // The first read passes no buffer and only sets `size`; the second fills a string of that many
    // bytes.
    DWORD size = 0;
    const auto read = [&](void* to) {
        return RegGetValueW(HKEY_LOCAL_MACHINE, entryKey(number).c_str(), nullptr, RRF_RT_REG_BINARY, nullptr, to,
                            &size) == ERROR_SUCCESS;
    };
    if (!read(nullptr)) return {};
    std::wstring all(size / sizeof(wchar_t), L'\0');
    if (!read(all.data())) return {};

    std::vector<std::wstring> fields;
    // Each step skips a field and its zero, so an empty field still counts. "App", "4", "0",
    // "1000" and an empty user take 14 characters, with fields at 0, 4, 6, 8 and 13.
    for (size_t at = 0; at < all.size(); at += fields.back().size() + 1) fields.emplace_back(all.c_str() + at);
    return fields;
}

HANDLE WINAPI registerEventSource(LPCWSTR server, LPCWSTR name) {
    if (!server && name && *name) return new Source{name};
    SetLastError(server ? RPC_S_SERVER_UNAVAILABLE : ERROR_INVALID_PARAMETER);
    return nullptr;
}

BOOL WINAPI deregisterEventSource(HANDLE source) {
    if (!source) return fail(ERROR_INVALID_HANDLE);
    delete static_cast<Source*>(source);
    return TRUE;
}

BOOL WINAPI reportEvent(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD stringCount,
                        DWORD /*dataSize*/, LPCWSTR* strings, LPVOID /*data*/) {
    if (!source) return fail(ERROR_INVALID_HANDLE);
    CORE::UniqueLocal<wchar_t> sid;
    if (user && !ConvertSidToStringSidW(user, sid.put())) return fail(ERROR_INVALID_PARAMETER);

    std::wstring fields;
    const auto add = [&](std::wstring_view field) { fields.append(field).push_back(L'\0'); };
    add(static_cast<Source*>(source)->name);
    for (const DWORD number : {DWORD{type}, DWORD{category}, id}) add(std::to_wstring(number));
    // Added even when there is no SID, since the strings are found by position.
    add(sid ? sid.get() : L"");
    for (WORD i = 0; i < stringCount; ++i) {
        // Checked before anything is written, so one bad string leaves no entry behind.
        if (!strings || !strings[i] || wcslen(strings[i]) > kLongestString) return fail(ERROR_INVALID_PARAMETER);
        add(strings[i]);
    }
    return append(fields) ? TRUE : fail(ERROR_ACCESS_DENIED);
}

}  // namespace

std::vector<EventLogEntry> eventLogEntries() {
    std::vector<EventLogEntry> entries;
    for (;;) {
        // The count so far is the next number, so reading ends at the first gap.
        const std::vector<std::wstring> fields = readFields(static_cast<unsigned>(entries.size()));
        if (fields.size() < kFixedFields) return entries;
        entries.push_back({.source = fields[0],
                           .type = static_cast<WORD>(std::stoul(fields[1])),
                           .category = static_cast<WORD>(std::stoul(fields[2])),
                           .id = std::stoul(fields[3]),
                           .user = fields[4],
                           .strings = {fields.begin() + kFixedFields, fields.end()}});
    }
}

void clearEventLog() {
    // Numbering starts again at 0 afterwards.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kLogKey);
}

}  // namespace standin

RMX_REPLACE(RegisterEventSourceW, standin::registerEventSource);
RMX_REPLACE(DeregisterEventSource, standin::deregisterEventSource);
RMX_REPLACE(ReportEventW, standin::reportEvent);
