#include <rpc.h>

#include "libs/common/unique.h"
#include "tests/common/strings/both_widths.h"
#include "tests/support/files.h"

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(SystemNames);

TYPED_TEST(SystemNames, Environment) {
    const std::string value(5000, 'v');
    ASSERT_TRUE(SetEnvironmentVariableA("RMX_LONG", value.c_str()));
    EXPECT_EQ(plain(t("<%RMX_LONG%>%RMX_ABSENT%").expandEnv()), "<" + value + ">%RMX_ABSENT%");
}

TYPED_TEST(SystemNames, ComputerUserAndModules) {
    EXPECT_EQ(plain(Str::getComputerName()), plain(t("%COMPUTERNAME%").expandEnv()));
    EXPECT_EQ(plain(Str::getComputerNameEx(ComputerNameNetBIOS)), plain(Str::getComputerName()));
    EXPECT_EQ(plain(Str::getComputerNameEx(ComputerNameMax)), "");
    EXPECT_EQ(plain(Str::getUserName()), plain(t("%USERNAME%").expandEnv()));

    const std::string program = support::narrow(support::programPath());
    EXPECT_EQ(plain(Str::getModuleName(nullptr)), program);
    EXPECT_EQ(plain(Str::getModuleName(t("absent.dll"))), program);
    EXPECT_EQ(plain(Str::lastPath(Str::getModuleName(t("kernel32"))).toLower()), "kernel32.dll");
    EXPECT_EQ(plain(Str::getModuleName(reinterpret_cast<HINSTANCE>(0x1230))), "");
}

TYPED_TEST(SystemNames, WindowText) {
    Unique<HWND, DestroyWindow> window{
        CreateWindowExW(0, L"STATIC", L"caf\xE9", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)};
    ASSERT_TRUE(window);
    const HWND handle = window.get();
    EXPECT_EQ(plain(Str::getWindowText(handle)), "caf\xE9");
    window.reset();
    EXPECT_EQ(plain(Str::getWindowText(handle)), "");
}

TYPED_TEST(SystemNames, NewGuidIsAFreshUuidInItsCanonicalForm) {
    std::string text = plain(Str().newGuid());
    EXPECT_NE(text, plain(Str().newGuid()));
    UUID id{};
    ASSERT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(text.data()), &id), RPC_S_OK);
    EXPECT_EQ("{" + text + "}", plain(Str(id).toLower()));
    EXPECT_EQ(id.Data3 >> 12, 4) << "the version";
    EXPECT_EQ(id.Data4[0] >> 6, 2) << "the variant";
}

}  // namespace
}  // namespace CORE
