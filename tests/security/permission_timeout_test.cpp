// In a program of its own, because it waits out the 30 s that "qv_admin" is given.
#include "tests/security/security_fixture.h"

namespace CORE {
namespace {

using PermissionTimeoutTest = SecurityTest;

TEST_F(PermissionTimeoutTest, AnUnansweredQuestionRefusesOneMessageAndIsAskedAgain) {
    const auto released = std::make_shared<support::Signal>();
    support::addWorker(L"PowershellService", support::echo);
    support::addWorker(L"qv_admin", [released](support::Call& call) {
        call.response.add(L"result", L"OK");
        return released->wait(3 * support::kDeadlineMs);
    });
    support::ChannelPair pair;
    ASSERT_TRUE(pair.connect());
    const support::SendOptions options{.channel = pair.client.get(), .timeoutMs = 2 * support::kDeadlineMs};

    EXPECT_EQ(support::ask(L"PowershellService", L"Run", {}, options).result, respType::NotAuthorized);
    released->set();
    EXPECT_EQ(support::ask(L"PowershellService", L"Run", {}, options).result, respType::Ok);
}

}  // namespace
}  // namespace CORE
