// Two channels of the library that authenticate with SSPI, as they do by default.
#include <relaymesh/coreportable.h>

#include "tests/security/security_fixture.h"

namespace CORE {
namespace {

using enum channelErrorTypes;
using support::ChannelPair;

class SspiChannelTest : public SecurityTest {
protected:
    SspiChannelTest() { support::addWorker(L"Open", support::echo, kWorkerWhiteListed); }
};

/// Everything that one channel writes.
class Tap {
public:
    explicit Tap(support::PairChannel& channel) {
        channel.onSend = [state = state_](std::string& bytes) {
            const coresync hold{state->lock};
            if (state->flipNext && bytes.size() > 64) bytes.back() ^= std::exchange(state->flipNext, false);
            state->written += bytes;
            ++state->writes;
            return true;
        };
    }

    bool saw(std::string_view bytes) const {
        const coresync hold{state_->lock};
        return state_->written.find(bytes) != std::string::npos;
    }
    int writes() const { return state_->writes; }
    void flipABit() {
        const coresync hold{state_->lock};
        state_->flipNext = true;
    }

private:
    struct State {
        corecritsec lock;
        std::string written;
        std::atomic<int> writes{};
        bool flipNext = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(SspiChannelTest, CompletesOverSeveralRoundsAndLeavesNoClearTextOnTheWire) {
    const support::LogCapture log;
    ChannelPair pair;
    const Tap taps[] = {Tap{*pair.client}, Tap{*pair.server}};
    ASSERT_TRUE(pair.connect(kDomain, L"ALICE", kPassword));
    EXPECT_GE(taps[0].writes(), 4) << "a first and a last token, and at least two of the package's";
    EXPECT_EQ(pair.server->security().getAuthPackageName(), L"SSPI");
    EXPECT_TRUE(pair.server->IsLocalPeer() && pair.client->IsLocalPeer() && pair.server->peer().secureParams);
    EXPECT_TRUE(
        log.has(L"connected as : CORP\\ALICE, Authenticated through SSPI, package = Negotiate, "
                L"canImpersonate = true, secure params = true"))
        << log.dump();

    const std::vector<uint8_t> attachment(3'000'000, 'x');
    const auto answer = support::ask(L"Open", L"SecretHint", support::bagOf({{L"key", L"SecretValue"}}),
                                     {.channel = pair.client.get(), .attachment = attachment});
    EXPECT_EQ(answer.bag.get(L"key", L""), L"SecretValue");
    EXPECT_TRUE(answer.attachment == attachment);

    for (const Tap& tap : taps) {
        EXPECT_TRUE(tap.saw(support::wire::utf16(L"MajorVersion"))) << "the first tokens are in the clear";
        EXPECT_FALSE(tap.saw("xxxxxxxxxxxxxxxx"));
        for (const wchar_t* text : {L"Secret", L"machineName", kPassword}) {
            EXPECT_FALSE(tap.saw(support::wire::utf16(text))) << text;
        }
    }
    EXPECT_FALSE(log.has(kPassword));
}

TEST_F(SspiChannelTest, AFlippedBitClosesTheChannel) {
    ChannelPair pair;
    Tap tap{*pair.client};
    ASSERT_TRUE(pair.connect());
    tap.flipABit();
    EXPECT_EQ(support::ask(L"Open", L"Hello", {}, {.channel = pair.client.get()}).result, respType::ShuttingDown);
    EXPECT_TRUE(pair.server->IsClosing());
    EXPECT_EQ(pair.server->messagesReceived(), 0u);
}

TEST_F(SspiChannelTest, AWrongPasswordFailsWithoutFallingBackToNone) {
    acceptNone();
    ChannelPair pair;
    EXPECT_FALSE(pair.connect(kDomain, L"ALICE", L"wrong"));
    EXPECT_EQ(pair.server->error, authSspi);
    EXPECT_EQ(pair.client->error, authChannelDown);
}

TEST_F(SspiChannelTest, AWorkerCanActAsItsCaller) {
    const auto describeThread = [] {
        return coreportable::getUserDomainName() + (coreportable::isAdmin() ? L"+" : L"-");
    };
    support::addWorker(
        L"Who",
        [&](support::Call& call) {
            if (!call.item.Impersonate()) return false;
            call.response.add(L"during", describeThread());
            call.item.RevertToSelf();
            call.response.add(L"after", describeThread());
            call.response.add(L"sender", call.item.msgUserDomainName());
            return call.item.msgIsAuthenticated();
        },
        kWorkerWhiteListed);

    for (const auto& [user, rights] : {std::pair{L"alice", L"-"}, std::pair{L"root", L"+"}}) {
        ChannelPair pair;
        ASSERT_TRUE(pair.connect(L"corp", user, kPassword));
        const auto answer = support::ask(L"Who", L"Am I", {}, {.channel = pair.client.get()});
        ASSERT_EQ(answer.result, respType::Ok);
        const wstr account = (wstr{L"CORP\\"} + user).toUpper();
        EXPECT_EQ(answer.bag.get(L"sender"), account) << "as authenticated, not as the client spelt it";
        EXPECT_EQ(answer.bag.get(L"during"), account + rights);
        EXPECT_EQ(answer.bag.get(L"after"), describeThread());
    }
}

TEST_F(SspiChannelTest, OnlyTheAuthorisationImpersonatesOnADirectChannel) {
    ChannelPair pair;
    pair.client->security().direct = pair.server->security().direct = true;
    ASSERT_TRUE(pair.connect(kDomain, L"ALICE", kPassword));
    ChannelSecurity& security = pair.server->security();
    EXPECT_FALSE(security.peer.secureParams);
    EXPECT_FALSE(security.canImpersonate() || PeerImpersonation{security});
    {
        const DirectImpersonation permit;
        EXPECT_TRUE(security.canImpersonate() && PeerImpersonation{security});
    }
    EXPECT_FALSE(security.canImpersonate());
}

}  // namespace
}  // namespace CORE
