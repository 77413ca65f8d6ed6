// The negotiation on the side that opened the connection.
#include <relaymesh/coreportable.h>
#include <relaymesh/product.h>

#include <algorithm>

#include "messaging/messaging_state.h"
#include "security/auth_channel.h"
#include "security/negotiation.h"
#include "security/process_proof.h"

namespace CORE {

using enum channelErrorTypes;

namespace {

/// The user that the credentials stand for, as DOMAIN\name.
wstr userOf(const Credentials& credentials) {
    // With neither part given, the process's own user stands. A name such as CORP\ann without a
    // domain is already complete, and domain CORP with user ann becomes CORP\ann.
    if (!credentials.domain && !credentials.user) return coreportable::getUserDomainName();
    wstr user = credentials.user;
    if (!credentials.domain && user.find(L'\\') != wstr::npos) return user;
    return wstr{credentials.domain} + L'\\' + user;
}

/// A setting can replace the client's first token, to test how servers take it.
void applyTestOverride(const NegotiationStep& step, PropertyBag& token) {
    // An empty setting leaves the token as written. Otherwise the token is emptied first, so
    // nothing added earlier survives, the package list and the client marker included.
    const wstr xml = wstr::readRegistry(productRegPath() + L"\\Node Manager\\rmxTestNegotiateData", L"");
    if (xml.empty()) return;
    token.clear();
    token.addFromXml(xml, /*quiet=*/true);
    step.log(kInfo, L"TEST rmxTestNegotiateData=\n%s", token.flatten());
}

/// Only a process on the server's machine can open the event that the server names.
void answerChallenge(const NegotiationStep& step, const wstr& challengeId) {
    if (challengeId.empty()) return;
    const UniqueHandle event =
        MessageChannel::GetChallengeEvent(&step.channel, challengeId, /*create=*/false, /*logFailure=*/false);
    // A server on another machine names an event that cannot be opened here. That is an ordinary
    // outcome, so the negotiation goes on with the peer not marked as local.
    if (!event) return;
    step.channel.setLocalPeer(true);
    // The server looks at this event once, when the client's last token arrives, so it has to be
    // set before OutgoingFinal sends that token.
    if (!SetEvent(event.get())) step.log(kError, L"Failed to set challenge event");
}

bool checkEcho(const NegotiationStep& step, const PropertyBag& token, uint32_t clientMarker) {
    return echoesMarker(token, item::kClientMarker, clientMarker) ||
           step.fail(authReplay, kWarn, L"Authentication outgoing: client marker incorrect");
}

/// A server, or somebody in its place, must not talk the client down to a package that it did not offer.
bool checkSelection(const NegotiationStep& step, const wstr& selected, const PropertyBag& offer) {
    // The comparison is exact, which suffices because choosePackage on the server returns the name
    // in the client's own spelling.
    if (selected.empty()) return step.fail(authPackage, kInfo, L"No selected package received from server");
    const corestrvec<wchar_t> offered = textItem(offer, item::kPackageList).split(L',');
    return std::ranges::find(offered, selected) != offered.end() ||
           step.fail(authPackage, kWarn, L"Server selected package %s, which was not offered", selected);
}

}  // namespace

// Runs the client's side on the calling thread: offer, server's choice, package tokens, last
// tokens. Each stage needs what the one before it stored, and the first failure ends the
// negotiation with false.
bool AuthChannelInt::negotiateAsClient(MessageChannel& channel, const Credentials& credentials) {
    const NegotiationStep step{L"CORE::AuthChannel::OutgoingChannel", channel};
    incoming = false;
    if (!preparePackageList(step)) return false;
    ownUser_ = userOf(credentials);

    Message offer{MessageKind::Post};
    writeClientOffer(step, offer.bag);
    if (!channel.SendMessageW(offer, /*wrap=*/false, timeoutMs_)) {
        return step.fail(authChannelDown, kInfo, L"Authentication send first token failed");
    }
    // Neither first token is protected, because the package that could protect them is created
    // only from this answer.
    const MessagePtr answer = channel.RecvMessage(/*protect=*/false, timeoutMs_);
    if (!answer) return step.fail(authChannelDown, kInfo, L"Authentication receive first token failed");

    const wstr selected = textItem(answer->bag, item::kSelectedPackage);
    // The terms come first, since they show whether the answer belongs to this offer. The package
    // is created only once its name is known to be one of those sent.
    if (!readServerTerms(step, answer->bag) || !checkSelection(step, selected, offer.bag) ||
        !createAuthInstance(channel, selected)) {
        return false;
    }
    if (!package->clientSetup(credentials.domain, credentials.user, credentials.password)) return failPackage();
    // The client speaks first in the package's own exchange, so its first step runs without a
    // received packet.
    return runPackageStep(channel, nullptr) && exchangePackageTokens(channel) && OutgoingFinal(channel);
}

void AuthChannelInt::writeClientOffer(const NegotiationStep& step, PropertyBag& token) {
    // The marker is kept because the server echoes it twice, in its choice and in its last token.
    clientMarker_ = newAuthMarker();
    addNumberItem(token, item::kMajorVersion, kProtocolMajor);
    addNumberItem(token, item::kMinorVersion, kProtocolMinor);
    token.add(item::kPackageList, packageList.join(L','));
    addNumberItem(token, item::kClientMarker, clientMarker_);
    if (const PropertyBag& setup = step.channel.authSetup; setup.size() != 0) {
        token.add(item::kAuthWorkerName, setup.get(kSetupWorkerName));
    }
    // This has to stay the last step, or items added after it would mix with the replacement. The
    // caller checks the server's selection against the token as it is after this call.
    applyTestOverride(step, token);
}

bool AuthChannelInt::readServerTerms(const NegotiationStep& step, const PropertyBag& token) {
    if (!checkEcho(step, token, clientMarker_) || !step.checkMajorVersion(token)) return false;
    serverMarker_ = numberItem(token, item::kServerMarker);
    authGuid_ = textItem(token, item::kAuthGuid);
    // The server has already sent the lower of the two minors, so both sides arrive at the same
    // one: a client at 9 that gets 5 keeps 5.
    owner_.peer.protocolMinor = agreedMinor(token);

    // Shared memory joins only processes of one machine, so no challenge is needed to know that
    // the peer is local.
    if (step.channel.isSharedMemory()) {
        step.channel.setLocalPeer(true);
    } else {
        answerChallenge(step, textItem(token, item::kChallengeEvent));
    }
    // The process proof is made with this guid, so its absence is reported here instead of in the
    // last step.
    if (proofApplies(step.channel) && authGuid_.empty()) {
        return step.fail(rmxVersion, kInfo, L"Authentication negotiate version missing auth guid");
    }
    return true;
}

// Tells the server who this process is, then takes the server's identity from its answer. The
// minor must be agreed by now, because it decides which program name is sent.
bool AuthChannelInt::OutgoingFinal(MessageChannel& channel) {
    const NegotiationStep step{L"CORE::AuthChannelInt::OutgoingFinal", channel};
    Message token{MessageKind::Post};
    owner_.addLocalParams(token.bag);
    token.bag.add(item::kUserDomainName, ownUser_);
    token.bag.add(item::kProgramName, getLocalProgramName());
    if (packageIs(kPackageTicketSsl)) token.bag.set(item::kTicket, ticket);
    addNumberItem(token.bag, item::kServerMarker, serverMarker_);

    // Declared outside the block so that the handle stays open until the server has answered,
    // which it does only after verifying the proof.
    UniqueHandle proof;
    if (proofApplies(channel) && !coreportable::IsProtectedProcess(GetCurrentProcessId())) {
        proof = offerProcessProof(step, authGuid_, token.bag);
        if (!proof) return false;
    }
    if (!channel.SendMessageW(token, /*wrap=*/true, timeoutMs_)) {
        return step.fail(authChannelDown, kInfo, L"Authentication outgoing: send last token failed");
    }
    const MessagePtr answer = channel.RecvMessage(/*protect=*/true, timeoutMs_);
    if (!answer) return step.fail(authChannelDown, kInfo, L"Authentication outgoing: recv last token failed");
    if (!checkEcho(step, answer->bag, clientMarker_) || !owner_.processPeerParams(channel, answer->bag)) return false;
    // Works on the channel name that processPeerParams has just set, so it cannot come earlier.
    mapLegacyPeerName(channel);

    complete(channel, ownUser_);
    const wstr& machine = owner_.peer.machine;
    const wstr peer = machine.empty() ? channel.name() : wstr{L"machine "} + machine + L' ' + channel.name();
    step.log(kDebug, L"Outgoing %s channel from %s to %s%s Authenticated through %s%s", protocolName_,
             g_messaging->programName(), peer, identityPart(ownUser_), packageInt->name, packageInt->packageInfo);
    return true;
}

}  // namespace CORE
