#include <aclapi.h>
#include <relaymesh/coreportable.h>
#include <relaymesh/coresecurity.h>
#include <relaymesh/coreshared.h>
#include <relaymesh/coresync.h>

#include "libs/common/runtime/system_local_acl.h"
#include "tests/common/runtime/runtime_test.h"
#include "tests/support/child_process.h"
#include "tests/support/restricted_token.h"

using namespace CORE;
using support::Impersonation;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::StartsWith;

namespace {

using Security = RuntimeTest;

std::vector<std::string> entriesOf(PACL acl) {
    std::vector<std::string> entries;
    for (void* found = nullptr; acl && GetAce(acl, static_cast<DWORD>(entries.size()), &found);) {
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(found);
        entries.push_back(
            utf8(wstr::printf(L"%s %X %s", ace->Header.AceType == ACCESS_DENIED_ACE_TYPE ? L"deny" : L"allow",
                              ace->Mask, coreportable::convertSidToStringSid(&ace->SidStart).c_str())));
    }
    return entries;
}

std::vector<std::string> defaultList(int kind) {
    return entriesOf(UniqueLocal<ACL>{coreSystemLocalAclWrapper::GetACL(kind)}.get());
}

bool canOpenEvent(const char* name, DWORD access) {
    return static_cast<bool>(UniqueHandle{OpenEventA(access, FALSE, name)});
}

TEST_F(Security, DefaultListsHoldTheirEntriesInOrder) {
    const auto system = "allow 1FFFFF S-1-5-18";
    const auto local = "allow 1FFFFF S-1-2-0";
    const auto administrators = "allow 1FFFFF S-1-5-32-544";
    const auto guest = AllOf(StartsWith("deny 1FFFFF S-1-5-21-"), EndsWith("-501"));

    EXPECT_THAT(defaultList(0), ElementsAre(system, local, administrators));
    EXPECT_THAT(defaultList(1), ElementsAre(guest, system, local, administrators));
    EXPECT_EQ(defaultList(7), defaultList(1));

    coreSystemLocal attributes{TRUE};
    const SECURITY_ATTRIBUTES first = *attributes.attr();
    EXPECT_TRUE(first.bInheritHandle);
    EXPECT_EQ(attributes.attr()->lpSecurityDescriptor, first.lpSecurityDescriptor);
    attributes.cleanup();
    EXPECT_NE(attributes.attr(), nullptr);
}

TEST_F(Security, NamedObjectsAdmitALocalUserAndRefuseAnOutsider) {
    const coreevent event{"guarded.event"};
    const coremutex mutex{"guarded.mutex"};
    const coreshared section{"guarded.section", 64, false};
    const auto errorsUnder = [](const UniqueHandle& token) {
        const auto errorOf = [](auto open) {
            try {
                open();
                return DWORD{ERROR_SUCCESS};
            } catch (const coreException& e) {
                return e.code();
            }
        };
        const Impersonation as{token.get()};
        return std::vector{errorOf([] { coreevent{"guarded.event"}; }), errorOf([] { coremutex{"guarded.mutex"}; }),
                           errorOf([] { coreshared("guarded.section", 0, true); })};
    };

    EXPECT_THAT(errorsUnder(support::nonAdministratorToken()), testing::Each(ERROR_SUCCESS));
    EXPECT_THAT(errorsUnder(support::outsiderToken()), testing::Each(ERROR_ACCESS_DENIED));
}

TEST_F(Security, OutsidersMayOnlyWaitOnReadOnlyObjectsAndMayDoAnythingWithOpenOnes) {
    const coreevent readOnly{"read.only", corereadonly{}.attr(), FALSE, false};
    const coreevent open{"open", coreany{}.attr(), FALSE, false};

    const Impersonation as{support::outsiderToken().get()};
    EXPECT_TRUE(canOpenEvent("read.only", SYNCHRONIZE | READ_CONTROL));
    EXPECT_FALSE(canOpenEvent("read.only", EVENT_MODIFY_STATE));
    EXPECT_TRUE(canOpenEvent("open", EVENT_ALL_ACCESS));
}

TEST_F(Security, AllowProcessSyncAddsToTheListOfTheProcess) {
    const auto processList = [] {
        PACL acl = nullptr;
        UniqueLocal<void> descriptor;
        GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                        nullptr, descriptor.put());
        return entriesOf(acl);
    };
    const auto before = processList();
    coreany::allowProcessSync();
    EXPECT_THAT(processList(), AllOf(testing::IsSupersetOf(before), Contains("allow 100400 S-1-1-0")));
    EXPECT_EQ(logged("E "), 0u);
}

TEST_ROLE(reportAdministrator) {
    return coreportable::isAdmin() ? 1 : 2;
}

TEST_F(Security, AdministratorChecksFollowTheToken) {
    const auto isMember = [](HANDLE token) {
        int member = -1;
        EXPECT_TRUE(coreportable::IsMemberOfAdministratorsGroup(token, member));
        return member;
    };
    const UniqueHandle user = support::nonAdministratorToken();

    EXPECT_TRUE(coreportable::isAdmin());
    EXPECT_EQ(isMember(nullptr), 1);
    EXPECT_FALSE(coreportable::isAdmin(user.get()));
    EXPECT_EQ(isMember(user.get()), 0);
    EXPECT_EQ(support::ChildProcess::role("reportAdministrator").wait(), 1u);
    EXPECT_EQ(support::ChildProcess::role("reportAdministrator", {}, user.get()).wait(), 2u);

    const Impersonation as{user.get()};
    EXPECT_FALSE(coreportable::isAdmin());
    EXPECT_EQ(isMember(nullptr), 0);
}

TEST_F(Security, TokenSidAndNameAgree) {
    const Unique<TOKEN_USER*, free> user{coreportable::getTokenInfoFromThread(nullptr)};
    const Unique<TOKEN_USER*, free> processUser{coreportable::getTokenInfoFromProcess(nullptr)};
    ASSERT_TRUE(user && processUser);
    EXPECT_EQ(coreportable::getTokenInfoFromThread(GetCurrentThread()), nullptr) << "a named thread has no fallback";

    const UniqueLocal<void> sid{
        coreportable::convertStringSidToSid(coreportable::convertSidToStringSid(user->User.Sid))};
    EXPECT_TRUE(EqualSid(sid.get(), processUser->User.Sid));
    EXPECT_EQ(coreportable::convertStringSidToSid(L"nonsense"), nullptr);

    wstr name;
    wstr domain;
    SID_NAME_USE use{};
    ASSERT_TRUE(coreportable::getAccountInfo(sid.get(), name, domain, &use));
    EXPECT_EQ(use, SidTypeUser);
    EXPECT_TRUE(coreportable::getUserDomainName().equalsi(domain + L"\\" + name));
}

}  // namespace
