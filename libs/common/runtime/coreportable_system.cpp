#include <relaymesh/coreportable.h>

#include "libs/common/runtime/hooks.h"
#include "libs/common/unique.h"

#include <sddl.h>
#include <security.h>
#include <winternl.h>

#include <source_location>

namespace CORE {

namespace {

constexpr DWORD kNameCapacity = 1024;

/// What the basic process query answers when it is given this much room.
struct ExtendedBasicInformation {
    SIZE_T size = sizeof(ExtendedBasicInformation);
    PROCESS_BASIC_INFORMATION basic{};
    ULONG flags = 0;
};
static_assert(sizeof(ExtendedBasicInformation) == 64);

constexpr ULONG kProtectedProcessFlag = 1;

/// Reports the last error when `holds` is false.
bool check(bool holds, const char* condition, std::source_location where = std::source_location::current()) {
    if (!holds && g_runtimeHooks.logSystemError) {
        g_runtimeHooks.logSystemError(L"", condition, 0, static_cast<int>(where.line()), __FILE_NAME__);
    }
    return holds;
}

using QueryProcess = decltype(&NtQueryInformationProcess);

QueryProcess findQueryProcess() {
    const HMODULE ntdll = GetModuleHandleW(L"Ntdll.dll");
    if (!check(ntdll != nullptr, "mod != 0")) return nullptr;
    void* const function = reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
    check(function != nullptr, "fnNtQueryInformationProcess != 0");
    return reinterpret_cast<QueryProcess>(function);
}

}  // namespace

bool coreportable::IsProtectedProcess(unsigned long pid) {
    const UniqueHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
    if (!check(process.get() != nullptr, "handle != 0")) return false;
    const QueryProcess query = findQueryProcess();
    if (!query) return false;

    ExtendedBasicInformation info;
    const NTSTATUS status = query(process.get(), ProcessBasicInformation, &info, sizeof info, nullptr);
    if (NT_SUCCESS(status)) return (info.flags & kProtectedProcessFlag) != 0;
    if (g_runtimeHooks.logNtError) {
        g_runtimeHooks.logNtError(L"", "fnNtQueryInformationProcess(handle, ProcessBasicInformation, &info, length, 0)",
                                  status, __LINE__, __FILE_NAME__);
    }
    return false;
}

unsigned long coreportable::getSessionId(unsigned long pid) {
    DWORD session = 0;
    return ProcessIdToSessionId(pid ? pid : GetCurrentProcessId(), &session) ? session : 0;
}

wstr coreportable::convertSidToStringSid(PSID sid) {
    UniqueLocal<wchar_t> text;
    return sid && ConvertSidToStringSidW(sid, text.put()) ? wstr(text.get()) : wstr();
}

PSID coreportable::convertStringSidToSid(const wchar_t* text) {
    PSID sid = nullptr;
    return ConvertStringSidToSidW(text, &sid) ? sid : nullptr;
}

bool coreportable::getAccountInfo(PSID sid, wstr& name, wstr& domain, SID_NAME_USE* use, const wchar_t* systemName) {
    wchar_t foundName[kNameCapacity];
    wchar_t foundDomain[kNameCapacity];
    DWORD nameSize = kNameCapacity;
    DWORD domainSize = kNameCapacity;
    SID_NAME_USE foundUse{};
    if (!LookupAccountSidW(systemName, sid, foundName, &nameSize, foundDomain, &domainSize, &foundUse)) return false;
    name = foundName;
    domain = foundDomain;
    if (use) *use = foundUse;
    return true;
}

wstr coreportable::getComputerDomainName() {
    wstr name = wstr::getComputerNameEx(ComputerNameDnsFullyQualified);
    if (!name.empty()) return name;

    name = wstr::readRegistry(L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Hostname", L"");
    if (name.empty()) name = wstr::getComputerName();
    const wstr domain =
        wstr::readRegistry(L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Domain", L"");
    if (!domain.empty()) name << L"." << domain;
    return name;
}

wstr coreportable::getUserDomainName() {
    wchar_t name[kNameCapacity];
    ULONG size = kNameCapacity;
    return GetUserNameExW(NameSamCompatible, name, &size) ? wstr(name) : wstr();
}

wstr coreportable::getLongPathName(const wchar_t* path) {
    wstr longPath;
    for (DWORD capacity = MAX_PATH;;) {
        longPath.resize(capacity);
        const DWORD length = GetLongPathNameW(path, longPath.data(), capacity);
        if (length < capacity) return longPath.left(length);
        capacity = length + 1;
    }
}

}  // namespace CORE
