// Queues that the registry reserves for one program. Under Wine every process is in session 1.
#include "libs/common/bytes.h"
#include "tests/admin/peer.h"
#include "tests/support/files.h"

namespace CORE {
namespace {

using namespace support;

class SecuredQueuesTest : public AdminTest {
protected:
    SecuredQueuesTest() {
        std::wstring spelt = ownerPath;
        spelt.replace(spelt.rfind(L'\\'), std::wstring::npos, L"/sub/../OWNER.com");
        registry.set(L"Node Manager\\SecuredQueues\\Vault", spelt);
        registry.set(L"Node Manager\\SecuredSessionQueues\\Shell", ownerPath);
    }

    /// A request with the record that a relay writes of the first sender, claiming that this was `owner`.
    PropertyBag claimingToBeOwner(Items items) const {
        constexpr uint32_t kHeaderSize = 48;
        const std::wstring texts = ownerPath + L'\0' + L"machine" + L'\0' + L"user" + L'\0';
        Bytes record(kHeaderSize + texts.size() * sizeof(wchar_t));
        ByteWriter out{record};
        for (const uint32_t field : {static_cast<uint32_t>(record.size()), /*session*/ 1u, 0u, 0u, 0u, 0u, 0u, 0u,
                                     kHeaderSize, /*version*/ 2u, uint32_t{owner.process.pid()}, /*proven*/ 1u})
            out.littleEndian(field);
        for (const wchar_t c : texts) out.littleEndian(c);

        PropertyBag request = bagOf(items);
        request.addBinary(L"__RemoteInfo__#?$*", record.data(), record.size());
        return request;
    }

    const std::wstring ownerPath = copyOfProgram(L"owner.exe");
    Peer owner{{.program = L"owner"}};
};

TEST_F(SecuredQueuesTest, OnlyTheOwnerRegistersThemAndOnlyForItsSession) {
    for (const wchar_t* name : {L"vault", L" Vault ", L"Va\u200Dult", L"Shell1", L"Shell1\u200D", L"Shell108"})
        EXPECT_THAT(system(L"AddWorker", {{L"Name", name}}), IsRefused()) << name;
    EXPECT_TRUE(node.logs("the exe does not match the owner"));
    PropertyBag withZero;
    withZero.add(L"Name", wstr{L"Vault\0x", 7});
    EXPECT_THAT(system(L"AddWorker", withZero), IsRefused());
    for (const wchar_t* name : {L"Shell", L"Shell1x", L"Vault2", L"42"})
        EXPECT_THAT(system(L"AddWorker", {{L"Name", name}}), IsOk()) << name;

    for (const wchar_t* name : {L"Shell2", L"Shell108", L"Shell09", L"Shell4294967297"})
        EXPECT_THAT(owner.asks(L"[]System", L"AddWorker", {{L"Name", name}}), IsRefused()) << name;
    EXPECT_TRUE(node.logs("queue Sessionid 108 does not match exe Sessionid 1"));
    for (const wchar_t* name : {L"Vault", L"Shell1"})
        EXPECT_THAT(owner.asks(L"[]System", L"AddWorker", {{L"Name", name}}), IsOk()) << name;
}

TEST_F(SecuredQueuesTest, AForgedFirstSenderGetsNowhere) {
    EXPECT_THAT(system(L"AddWorker", claimingToBeOwner({{L"Name", L"Vault"}})), IsRefused());
    EXPECT_TRUE(node.logs("the exe does not match the owner"));

    owner.add("Vault");
    ASSERT_TRUE(comes(L"Vault"));
    EXPECT_THAT(system(L"RemoveWorker", claimingToBeOwner({{L"Name", L"Vault"}})), IsRefused());
    EXPECT_THAT(system(L"PauseWorker", claimingToBeOwner({{L"QueueName", L"Vault"}})), IsRefused());

    // The record does count: it keeps even the true owner of a worker out.
    ASSERT_THAT(system(L"AddWorker", {{L"Name", L"Mine"}}), IsOk());
    EXPECT_THAT(system(L"RemoveWorker", claimingToBeOwner({{L"Name", L"Mine"}})), IsRefused());
    EXPECT_THAT(system(L"RemoveWorker", {{L"Name", L"Mine"}}), IsOk());
}

}  // namespace
}  // namespace CORE
