#include "tests/security/security_fixture.h"

namespace CORE {
namespace {

class PackageRegistryTest : public testing::Test {
protected:
    PackageRegistryTest() { AuthPackage::InitAuthPackages(true); }
    ~PackageRegistryTest() override { AuthPackage::ClearAuthPackages(false); }

    /// What a new channel would offer or accept; "-" when it has no usable package.
    static wstr listOf(bool incoming) {
        const auto owner = makeRef<AuthChannel>();
        AuthChannelInt negotiation{*owner};
        negotiation.incoming = incoming;
        return negotiation.setupPackageList() ? negotiation.packageList.join(L',') : wstr{L"-"};
    }
};

TEST_F(PackageRegistryTest, NamesAreExactAndBuiltInPackagesStay) {
    EXPECT_FALSE(AuthPackage::AddAuthPackage(L"SSPI", AuthNONE::create));
    EXPECT_TRUE(std::unique_ptr<AuthPackage> { AuthPackage::CreateAuthPackage(L"SSPI") } -> canImpersonate());
    EXPECT_FALSE(AuthPackage::AddAuthPackage(L"", AuthNONE::create));
    EXPECT_FALSE(AuthPackage::AddAuthPackage(nullptr, AuthNONE::create));
    EXPECT_FALSE(AuthPackage::AddAuthPackage(L"Other", nullptr));

    for (const wchar_t* name : {L"sspi", L"Mine", L"CERTSSL"}) {
        EXPECT_FALSE(AuthPackage::IsAuthPackageInstalled(name));
        EXPECT_TRUE(AuthPackage::AddAuthPackage(name, AuthNONE::create));
        EXPECT_FALSE(AuthPackage::AddAuthPackage(name, AuthNONE::create));
    }
    EXPECT_EQ(AuthPackage::GetExternalAuthPackages().join(L','), L"Mine,sspi");

    for (const wchar_t* name : {L"NONE", L"CERTSSL", L"sspi", L"MINE"}) AuthPackage::RemoveAuthPackage(name);
    EXPECT_EQ(AuthPackage::GetExternalAuthPackages().join(L','), L"Mine");
    EXPECT_TRUE(AuthPackage::IsAuthPackageInstalled(L"NONE"));
    EXPECT_TRUE(AuthPackage::IsAuthPackageInstalled(L"CERTSSL"));
}

TEST_F(PackageRegistryTest, NothingIsThereWithoutARegistryAndANewOneStartsAfresh) {
    AuthPackage::AddAuthPackage(L"Mine", AuthNONE::create);
    AuthPackage::ClearAuthPackages(false);
    EXPECT_FALSE(AuthPackage::IsAuthPackageInstalled(L"NONE"));
    EXPECT_FALSE(AuthPackage::AddAuthPackage(L"Mine", AuthNONE::create));
    EXPECT_EQ(AuthPackage::CreateAuthPackage(L"NONE"), nullptr);
    EXPECT_EQ(listOf(false), L"-");

    AuthPackage::InitAuthPackages(/*allowChanges=*/false);
    EXPECT_TRUE(AuthPackage::GetExternalAuthPackages().empty());
    EXPECT_FALSE(AuthPackage::AddAuthPackage(L"Mine", AuthNONE::create));
}

TEST_F(PackageRegistryTest, AChannelsListIsTheConfiguredOneOrElseTheDefault) {
    AuthPackage::AddAuthPackage(L"Mine", AuthNONE::create);
    EXPECT_EQ(listOf(true), L"SSPI,Mine");
    EXPECT_EQ(listOf(false), L"SSPI,NONE,Mine");
    AuthPackage::AddAuthPackage(L"TICKETSSL", AuthNONE::create);
    AuthPackage::AddAuthPackage(L"CERTSSL", AuthNONE::create);
    EXPECT_EQ(listOf(true), L"CERTSSL,TICKETSSL,SSPI,Mine");

    support::RegistryFixture registry;
    registry.setRaw(L"Authenticate\\AuthPackagesOutgoing", REG_MULTI_SZ,
                    support::wire::utf16({L"NONE\0sspi\0SSPI\0\0", 16}));
    registry.set(L"Authenticate\\AuthPackagesIncoming", L"Unknown");
    EXPECT_EQ(listOf(false), L"NONE,SSPI");
    EXPECT_EQ(listOf(true), L"-");
}

TEST(AuthMsgTimeout, IsInSecondsAndSaturates) {
    EXPECT_EQ(getAuthMsgTimeout(), 300'000u);
    support::RegistryFixture registry;
    const std::pair<const wchar_t*, uint32_t> cases[] = {{L"0x3C", 60'000}, {L"010", 10'000}, {L"4294968", UINT32_MAX}};
    for (const auto& [seconds, ms] : cases) {
        registry.set(L"Authenticate\\MsgTimeoutSeconds", seconds);
        EXPECT_EQ(getAuthMsgTimeout(), ms) << seconds;
    }
}

}  // namespace
}  // namespace CORE
