// Damaged tokens end one negotiation at worst: nothing faults, throws or hangs, and the next peer is served.
#include <relaymesh/auth_client.h>

#include "tests/security/security_fixture.h"
#include "tests/support/mutation.h"

namespace CORE {
namespace {

namespace wire = support::wire;
using support::ScriptedLink;
using support::ScriptedPeer;

constexpr size_t kRounds = 120;

class MutatedNegotiationTest : public SecurityTest {
protected:
    MutatedNegotiationTest() {
        acceptNone();
        support::addWorker(L"Open", support::echo, kWorkerWhiteListed);
    }

    /// Plays `prologue` and then a damaged copy of the packet that it returns, on a new channel each time.
    void damage(bool libraryAccepts, const std::function<std::string(ScriptedPeer&)>& prologue) {
        size_t refused = 0;
        const size_t rounds = support::numberFromEnvironment("RMX_MUTATION_ROUNDS", kRounds);
        for (size_t round = 0; round < rounds; ++round) {
            ScriptedLink link;
            refused += !link.negotiate(libraryAccepts, [&] {
                link.peer.write(damaged(prologue(link.peer), round));
                link.peer.close();
            });
        }
        EXPECT_GT(refused, rounds / 2);

        ScriptedLink sound;
        ASSERT_TRUE(sound.accept());
        EXPECT_EQ(sound.peer.ask(L"Open", L"Hello").value().result(), respType::Ok);
    }

    static wire::Message offering(const wchar_t* package) {
        wire::Message token = ScriptedPeer::clientFirstToken(9);
        token.set(L"PackageList", package);
        return token;
    }

private:
    /// Mostly framed soundly, or the damage would seldom get past the packet word.
    static std::string damaged(const std::string& body, size_t round) {
        const bool framed = round % 8 != 0;
        const std::string sample = framed ? body : wire::packet(body);
        support::Mutator<char> mutator{sample, round};
        const std::vector<char> copy = mutator.next();
        return framed ? wire::packet({copy.data(), copy.size()}) : std::string{copy.begin(), copy.end()};
    }
};

TEST_F(MutatedNegotiationTest, TheClientsFirstToken) {
    damage(true, [](ScriptedPeer& peer) { return peer.encode(offering(L"NONE,SSPI")); });
}

TEST_F(MutatedNegotiationTest, TheClientsLastToken) {
    damage(true, [](ScriptedPeer& peer) {
        peer.send(offering(L"NONE"));
        const wire::Message answer = peer.receive().value();
        ScriptedPeer::answerChallenge(answer.get(L"challengeEvent"));
        wire::Message token = ScriptedPeer::lastToken(answer);
        token.set(L"guidFileMappingHandle", L"16");
        return wire::encodeBinary(token);
    });
}

TEST_F(MutatedNegotiationTest, APackageToken) {
    PropertyBag setup;
    MsgBinary token;
    ASSERT_EQ(AuthClient{}.initiate(L"SSPI", setup, &token), 0u);
    damage(true, [&](ScriptedPeer& peer) {
        peer.send(offering(L"SSPI"));
        peer.receive();
        return std::string{token.bytes().begin(), token.bytes().end()};
    });
}

TEST_F(MutatedNegotiationTest, TheServersFirstToken) {
    damage(false,
           [](ScriptedPeer& peer) { return peer.encode(ScriptedPeer::serverFirstToken(peer.receive().value(), 9)); });
}

TEST_F(MutatedNegotiationTest, TheServersLastToken) {
    damage(false, [](ScriptedPeer& peer) {
        const wire::Message offer = peer.receive().value();
        peer.send(ScriptedPeer::serverFirstToken(offer, 9));
        peer.minor = 9;
        peer.receive();
        return peer.encode(ScriptedPeer::lastToken(offer));
    });
}

}  // namespace
}  // namespace CORE
