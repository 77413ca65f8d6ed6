#include <relaymesh/product.h>

#include <map>

#include "tests/common/runtime/runtime_test.h"
#include "tests/support/registry_fixture.h"

using namespace CORE;

namespace {

TEST(Product, RoleFollowsWhatTheInstallersRecorded) {
    using Values = std::map<std::wstring, std::wstring>;
    const std::wstring type = L"ServerInstanceType";
    const Values::value_type server{L"ServerInstallPath", L"s"};
    const Values::value_type agent{L"AgentInstallPath", L"a"};
    const Values::value_type client{L"ClientInstallPath", L"c"};
    const struct {
        Values native;
        Values wow32;
        uint32_t bits;
        const char* path;
        const char* description;
    } cases[] = {
        {{}, {}, 0, "", "Ostrel Pelm Unknown"},
        {{{type, L"2"}, server}, {agent}, 0x01, "s", "Ostrel Pelm Primary Server"},
        {{{type, L"0x3"}, server, agent}, {}, 0x06, "s", "Ostrel Pelm Gateway Server and Agent"},
        {{{type, L"5"}}, {}, 0x20, "", "Ostrel Pelm Identity Server"},
        {{{type, L"7"}, server, agent}, {}, 0x04, "a", "Ostrel Pelm Agent"},
        {{{type, L"-1"}, client}, {}, 0x08, "c", "Ostrel Pelm Client"},
        {{agent, client}, {{type, L"1"}}, 0x0C, "a", "Ostrel Pelm Agent and Client"},
        {{server}, {{type, L"4"}, {L"ServerInstallPath", L"s32"}}, 0x10, "s32", "Ostrel Pelm Storage Server"},
        {{agent}, {{L"AgentInstallPath", L"a32"}, client}, 0x0C, "a", "Ostrel Pelm Agent and Client"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(&expected - cases);
        support::RegistryFixture native;
        support::RegistryFixture wow32{L"Software\\Wow6432Node\\Ostrel, Inc.\\Ostrel Tavisk"};
        for (const auto& [name, value] : expected.native) native.set(name, value);
        for (const auto& [name, value] : expected.wow32) wow32.set(name, value);

        const InstRole role;
        EXPECT_EQ(role.GetType(), expected.bits);
        EXPECT_EQ(utf8(role.GetInstPath()), expected.path);
        EXPECT_EQ(utf8(role.GetDesc()), expected.description);
        EXPECT_EQ(GetInstRole().GetType(), 0u) << "read once, at load";
    }
}

}  // namespace
