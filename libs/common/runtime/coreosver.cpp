#include <relaymesh/coreosver.h>

namespace CORE {

namespace {

/// Tests one field of the system's version against `wanted`. A failing call counts as a mismatch.
bool versionMatches(OSVERSIONINFOEXW wanted, DWORD field, BYTE condition = VER_EQUAL) {
    wanted.dwOSVersionInfoSize = sizeof wanted;
    return VerifyVersionInfoW(&wanted, field, VerSetConditionMask(0, field, condition));
}

bool majorIs(DWORD major) {
    OSVERSIONINFOEXW wanted{};
    wanted.dwMajorVersion = major;
    return versionMatches(wanted, VER_MAJORVERSION);
}

bool minorIs(DWORD minor) {
    OSVERSIONINFOEXW wanted{};
    wanted.dwMinorVersion = minor;
    return versionMatches(wanted, VER_MINORVERSION);
}

bool hasSuite(WORD suite) {
    OSVERSIONINFOEXW wanted{};
    wanted.wSuiteMask = suite;
    return versionMatches(wanted, VER_SUITENAME, VER_AND);
}

struct Release {
    DWORD major;
    DWORD minor;
    coreosver::ntLevel workstation;
    coreosver::ntLevel server;
};

using enum coreosver::ntLevel;

/// The likeliest first.
constexpr Release kReleases[] = {
    {10, 0, nt100, nt100Server}, {6, 2, nt62, nt62Server}, {6, 3, nt63, nt63Server}, {6, 1, nt61, nt61Server},
    {6, 0, nt60, nt60Server},    {5, 2, nt51, nt52Server}, {5, 1, nt51, nt51},       {5, 0, nt50, nt50},
};

template <class T>
corestring<T> inGlobalNamespace(const T* prefix, const T* name) {
    return corestring<T>(coreosver::level() >= nt50 ? prefix : nullptr) + name;
}

}  // namespace

coreosver::ntLevel coreosver::level() {
    if (!isPlatformNT()) return notNT;
    for (const Release& release : kReleases) {
        if (majorIs(release.major) && minorIs(release.minor)) {
            return isWindowsServer() ? release.server : release.workstation;
        }
    }
    return majorIs(4) ? nt4 : ntOther;
}

mstr coreosver::globalName(const char* name) {
    return inGlobalNamespace("Global\\", name);
}

wstr coreosver::globalName(const wchar_t* name) {
    return inGlobalNamespace(L"Global\\", name);
}

bool coreosver::isPlatformNT() {
    OSVERSIONINFOEXW wanted{};
    wanted.dwPlatformId = VER_PLATFORM_WIN32_NT;
    return versionMatches(wanted, VER_PLATFORMID, VER_GREATER_EQUAL);
}

bool coreosver::isSingleUserTS() {
    return hasSuite(VER_SUITE_SINGLEUSERTS);
}

bool coreosver::isTerminalServer() {
    return hasSuite(VER_SUITE_TERMINAL) && !isSingleUserTS();
}

bool coreosver::isWindowsServer() {
    OSVERSIONINFOEXW wanted{};
    wanted.wProductType = VER_NT_WORKSTATION;
    return !versionMatches(wanted, VER_PRODUCT_TYPE);
}

}  // namespace CORE
