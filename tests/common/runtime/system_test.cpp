// The queries of the operating system, against a machine whose answers the tests choose.
#include <ntsecapi.h>
#include <relaymesh/coremsgbox.h>
#include <relaymesh/coreosver.h>
#include <relaymesh/coreportable.h>
#include <relaymesh/coresync.h>

#include <array>

#include "libs/common/runtime/system_local_acl.h"
#include "tests/common/runtime/runtime_test.h"
#include "wine/stand_in.h"

using namespace CORE;
using testing::ElementsAre;

namespace {

struct Machine {
    struct Version {
        DWORD major;
        DWORD minor;
        BYTE product;
    };
    std::optional<Version> version;
    DWORD threadTokenError = 0;
    bool lsaRunning = true;
    bool visible = true;
    APPBARDATA taskbar{.uEdge = ABE_BOTTOM, .rc = {0, 1000, 2000, 1040}};
    bool autoHide = false;
    RECT work{0, 0, 2000, 1000};
};

Machine g_machine;
std::string g_box;

struct System : RuntimeTest {
    ~System() override { g_machine = {}; }
};

BOOL WINAPI verifyVersion(OSVERSIONINFOEXW* wanted, DWORD field, DWORDLONG conditions) {
    if (const auto& version = g_machine.version) {
        if (field == VER_MAJORVERSION) return wanted->dwMajorVersion == version->major;
        if (field == VER_MINORVERSION) return wanted->dwMinorVersion == version->minor;
        if (field == VER_PRODUCT_TYPE) return wanted->wProductType == version->product;
    }
    return RMX_REAL(L"kernel32.dll", VerifyVersionInfoW)(wanted, field, conditions);
}

BOOL WINAPI openThreadToken(HANDLE thread, DWORD access, BOOL asSelf, HANDLE* token) {
    if (!g_machine.threadTokenError) return RMX_REAL(L"advapi32.dll", OpenThreadToken)(thread, access, asSelf, token);
    SetLastError(g_machine.threadTokenError);
    return FALSE;
}

NTSTATUS NTAPI queryPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS kind, void** information) {
    constexpr auto kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
    if (!g_machine.lsaRunning) return kAccessDenied;
    return RMX_REAL(L"advapi32.dll", LsaQueryInformationPolicy)(policy, kind, information);
}

BOOL WINAPI stationInformation(HANDLE, int, void* information, DWORD, DWORD*) {
    static_cast<USEROBJECTFLAGS*>(information)->dwFlags = g_machine.visible ? WSF_VISIBLE : 0;
    return TRUE;
}

int WINAPI messageBox(HWND, const wchar_t* text, const wchar_t* caption, UINT type) {
    g_box = utf8(wstr::printf(L"%s|%s|%u", caption, text, type));
    return IDYES;
}

UINT_PTR WINAPI appBarMessage(DWORD message, APPBARDATA* data) {
    if (message == ABM_GETSTATE) return g_machine.autoHide ? ABS_AUTOHIDE : 0;
    *data = g_machine.taskbar;
    return TRUE;
}

BOOL WINAPI systemParameters(UINT, UINT, void* area, UINT) {
    *static_cast<RECT*>(area) = g_machine.work;
    return TRUE;
}

BOOL WINAPI monitorInformation(HMONITOR, MONITORINFO* monitor) {
    monitor->rcMonitor = {0, 0, 2000, 1040};
    monitor->rcWork = g_machine.work;
    return TRUE;
}

TEST_F(System, LevelsFollowTheRelease) {
    constexpr BYTE kWorkstation = VER_NT_WORKSTATION;
    constexpr BYTE kServer = VER_NT_SERVER;
    EXPECT_GE(coreosver::level(), coreosver::nt62);

    const std::pair<Machine::Version, int> cases[] = {
        {{4, 9, kServer}, 1},        {{5, 0, kServer}, 2},        {{5, 1, kWorkstation}, 3},
        {{5, 2, kWorkstation}, 3},   {{5, 2, kServer}, 4},        {{6, 0, kWorkstation}, 5},
        {{6, 1, kWorkstation}, 7},   {{6, 2, kServer}, 10},       {{6, 3, VER_NT_DOMAIN_CONTROLLER}, 12},
        {{10, 0, kWorkstation}, 13}, {{10, 0, kServer}, 14},      {{6, 4, kServer}, 15},
        {{10, 1, kServer}, 15},      {{11, 0, kWorkstation}, 15},
    };
    for (const auto& [version, level] : cases) {
        g_machine.version = version;
        EXPECT_EQ(coreosver::level(), level) << version.major << '.' << version.minor;
        EXPECT_STREQ(coreosver::globalName("x"), level < 2 ? "x" : "Global\\x");
        EXPECT_STREQ(coreosver::globalName(L"x"), level < 2 ? L"x" : L"Global\\x");
    }
}

TEST_F(System, CallerWhoseTokenDoesNotOpenIsNotTakenForTheService) {
    for (const DWORD error : {ERROR_CANT_OPEN_ANONYMOUS, ERROR_ACCESS_DENIED}) {
        g_machine.threadTokenError = error;
        int isMember = -1;
        EXPECT_FALSE(coreportable::IsMemberOfAdministratorsGroup(nullptr, isMember));
        EXPECT_EQ(isMember, 0);
        EXPECT_EQ(coreportable::getTokenInfoFromThread(nullptr), nullptr);
    }
    EXPECT_EQ(logged("T A null token was passed"), 2u);
}

TEST_F(System, FilteredAdministratorIsAMemberWithoutTheRightsAndNoHandleLeaks) {
    UniqueHandle own;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.put()));
    UniqueHandle filtered;
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(own.get(), TokenLinkedToken, filtered.put(), sizeof(HANDLE), &size));

    TOKEN_ELEVATION_TYPE elevation{};
    GetTokenInformation(filtered.get(), TokenElevationType, &elevation, sizeof elevation, &size);
    ASSERT_EQ(elevation, TokenElevationTypeLimited);

    // Handle values are reused lowest first.
    const auto nextHandles = [] {
        const std::array<support::Signal, 4> events;
        return std::array{events[0].handle(), events[1].handle(), events[2].handle(), events[3].handle()};
    };
    const auto before = nextHandles();
    int isMember = 0;
    EXPECT_TRUE(coreportable::IsMemberOfAdministratorsGroup(filtered.get(), isMember));
    EXPECT_EQ(isMember, 1);
    EXPECT_FALSE(coreportable::IsProtectedProcess(GetCurrentProcessId()));
    EXPECT_EQ(nextHandles(), before);
}

TEST_F(System, WithoutTheLsaNamedObjectsAreStillMadeAndTheListIsBuiltLater) {
    std::destroy_at(coreSystemLocalAclWrapper::m_inst.get());
    std::construct_at(coreSystemLocalAclWrapper::m_inst.get());
    const auto available = [](int kind) { return !!UniqueLocal<ACL>{coreSystemLocalAclWrapper::GetACL(kind)}; };

    g_machine.lsaRunning = false;
    EXPECT_TRUE(available(0));
    EXPECT_TRUE(coreevent{"unguarded"}.trylock());
    EXPECT_THAT(logLines(),
                ElementsAre(testing::StartsWith("E coreSystemLocalAclWrapper: Failed to get system sid with error 5 ("),
                            "E coreSystemLocal: Failed to get ACL from wrapper."));
    g_machine.lsaRunning = true;
    EXPECT_TRUE(available(1));
}

TEST_F(System, ProcessQueriesReportOnlyRealFailures) {
    static Journal<std::string> failures;
    g_runtimeHooks.logSystemError = [](auto, const char* what, auto...) { failures.add(what); };
    g_runtimeHooks.logNtError = [](auto, const char* what, auto...) { failures.add(what); };
    constexpr DWORD kNoProcess = 0xFFFFFF0;

    EXPECT_FALSE(coreportable::IsProtectedProcess(GetCurrentProcessId()));
    EXPECT_FALSE(coreportable::IsProtectedProcess(kNoProcess));
    EXPECT_THAT(failures.entries(), ElementsAre("handle != 0"));
    EXPECT_EQ(coreportable::getSessionId(0), 1u);
    EXPECT_EQ(coreportable::getSessionId(kNoProcess), 0u);
    EXPECT_FALSE(coreportable::getComputerDomainName().empty());
}

TEST_F(System, ShortPathIsLengthened) {
    const std::wstring path = support::makeTempFolder() + L"\\a rather long file name.text";
    EXPECT_EQ(utf8(coreportable::getLongPathName(path.c_str())), "");

    support::writeFile(path, "");
    wchar_t shortPath[MAX_PATH];
    ASSERT_LT(GetShortPathNameW(path.c_str(), shortPath, MAX_PATH), path.size());
    EXPECT_THAT(utf8(coreportable::getLongPathName(shortPath)), testing::EndsWith("\\a rather long file name.text"));
}

TEST_F(System, MessageBoxShowsOnlyOnAVisibleStation) {
    EXPECT_EQ(coremsgbox::msgbox(MB_YESNO, L"%2$s %1$d", 7, L"item"), IDYES);
    EXPECT_EQ(std::exchange(g_box, ""), "runtime_system_test.exe|item 7|4");

    g_machine.visible = false;
    EXPECT_EQ(coremsgbox::msgbox(L"unseen"), 0);
    EXPECT_EQ(g_box, "");
}

using Place = std::array<long, 4>;
constexpr long kFrameless = static_cast<long>(WS_POPUP);

TEST_F(System, WindowsArePlacedInTheWorkArea) {
    using enum coreportable::WNDPOS;
    const auto place = [](coreportable::WNDPOS position, long width, long height, bool percent = false) {
        Place r{-1, -1, width, height};
        coreportable::getWndPosition(position, r[0], r[1], r[2], r[3], percent, kFrameless, 0, 50, 20);
        return r;
    };
    EXPECT_EQ(place(posCentre, 199, 99), (Place{900, 450, 200, 100}));
    EXPECT_EQ(place(posCentre, 50, 10, true), (Place{499, 449, 1001, 101}));
    EXPECT_EQ(place(posCentre, 1, 5000), (Place{975, 0, 50, 1000}));
    EXPECT_EQ(place(posUpperCentre, 199, 99), (Place{899, 296, 200, 100}));
    EXPECT_EQ(place(posTopLeft, 199, 99), (Place{2, 2, 200, 100}));
    EXPECT_EQ(place(posTaskbar, 199, 99), (Place{1796, 896, 200, 100}));

    g_machine.taskbar = {.uEdge = ABE_TOP, .rc = {0, 0, 2000, 40}};
    EXPECT_EQ(place(posTaskbar, 199, 99), (Place{1796, 42, 200, 100}));
    g_machine.taskbar = {.uEdge = ABE_LEFT, .rc = {0, 0, 60, 1040}};
    EXPECT_EQ(place(posTaskbar, 199, 99), (Place{62, 896, 200, 100}));
    g_machine.autoHide = true;
    EXPECT_EQ(place(posTaskbar, 199, 99), (Place{2, 896, 200, 100}));
}

TEST_F(System, WindowsAreKeptOnScreen) {
    g_machine.taskbar = {.uEdge = ABE_LEFT, .rc = {0, 0, 60, 1040}};
    g_machine.work = {60, 0, 2000, 1040};
    const std::pair<Place, Place> cases[] = {
        {{100, 100, 300, 200}, {100, 100, 300, 200}},    {{-50, -50, 300, 200}, {60, 0, 300, 200}},
        {{1900, 1000, 300, 200}, {1700, 840, 300, 200}}, {{500, 500, 5000, 5000}, {60, 0, 1940, 1040}},
        {{500, 500, 10, 10}, {1890, 1020, 50, 20}},
    };
    for (auto [r, expected] : cases) {
        coreportable::getWndPositionOnScreen(r[0], r[1], r[2], r[3], kFrameless, 0, 50, 20);
        EXPECT_EQ(r, expected);
    }
}

}  // namespace

RMX_REPLACE(VerifyVersionInfoW, verifyVersion);
RMX_REPLACE(OpenThreadToken, openThreadToken);
RMX_REPLACE(GetUserObjectInformationW, stationInformation);
RMX_REPLACE(LsaQueryInformationPolicy, queryPolicy);
RMX_REPLACE(MessageBoxW, messageBox);
RMX_REPLACE(SHAppBarMessage, appBarMessage);
RMX_REPLACE(SystemParametersInfoW, systemParameters);
RMX_REPLACE(GetMonitorInfoW, monitorInformation);
