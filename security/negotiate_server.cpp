// The negotiation on the side that accepted the connection.
#include <relaymesh/coreportable.h>

#include <algorithm>

#include "libs/common/scope_exit.h"
#include "messaging/messaging_state.h"
#include "security/auth_channel.h"
#include "security/negotiation.h"
#include "security/process_proof.h"
#include "security/server_tickets.h"
#include "workers/worker_registry.h"

namespace CORE {

using enum channelErrorTypes;

// What incomingChannel_step2 decides about an offer, handed to sendServerChoice as one value. The
// challenge id is filled in last, once the package and worker have been accepted.
struct AuthChannelInt::ServerChoice {
    uint32_t minor;
    wstr package;
    wstr workerName;   ///< Empty unless the client logs in to one worker.
    wstr challengeId;  ///< Empty on shared memory, where the peer is local anyway.
};

namespace {

// Shared by the blocking path and the step itself, so that their log lines carry the same name.
constexpr wchar_t kFirstStep[] = L"incomingChannel_step2";

/// The user of a peer that names none.
constexpr wchar_t kUnprovenUser[] = L"Anonymous\\Anonymous";

/// The first of the client's packages that the server has and accepts; empty when there is none.
wstr choosePackage(const NegotiationStep& step, const PropertyBag& offer, const corestrvec<wchar_t>& accepted) {
    // Missing, not installed and not allowed are tested in turn, so that the log tells which of
    // them emptied the list. Each failure has set the channel's error type before the empty name
    // is returned.
    corestrvec<wchar_t> offered = textItem(offer, item::kPackageList).split(L',');
    if (offered.empty()) {
        step.fail(authPackage, kInfo, L"No package list received from client");
        return {};
    }
    std::erase_if(offered, [](const wstr& name) { return !AuthPackage::IsAuthPackageInstalled(name); });
    if (offered.empty()) {
        step.fail(authPackage, kInfo, L"No package in package list implemented locally");
        return {};
    }
    // The outer walk is over the client's list, so its order decides: an offer of A,B against
    // accepted B,A gives A. The result keeps the client's spelling, which checkSelection compares
    // exactly.
    const auto chosen =
        std::ranges::find_first_of(offered, accepted, [](const wstr& a, const wstr& b) { return a.equalsi(b); });
    if (chosen != offered.end()) return *chosen;
    step.fail(authPackage, kInfo, L"No package in package list allowed for incoming channels, incoming=%s, allowed=%s",
              offered.join(L','), accepted.join(L','));
    return {};
}

/// Gives the channel the settings of the worker that the client names, which also confines it to that worker.
bool bindToWorker(const NegotiationStep& step, const wstr& workerName, const wstr& package) {
    // Only CertSsl insists on a worker. For other packages the channel keeps the settings it has.
    if (workerName.empty()) {
        return !package.equalsi(kPackageCertSsl) ||
               step.fail(authCertSsl, kInfo, L"No authWorkerName passed in for CertSsl");
    }
    const Ref<Worker> worker = FindWorker(workerName);
    if (!worker) return step.fail(authPackage, kInfo, L"authWorkerName passed in but no such worker exist");
    // A worker without a package setting yields an empty text here, which never equals the chosen
    // package, so the login is refused.
    if (!package.equalsi(worker->authSettings().get(kSetupAuthPackage, L""))) {
        return step.fail(authPackage, kInfo, L"authWorkerName passed in but not negotiated");
    }
    step.channel.authSetup.attach(worker->authSettings());
    return true;
}

const wchar_t* truth(bool value) {
    return value ? L"true" : L"false";
}

}  // namespace

// Runs the server's side on the calling thread, or only prepares it when a pooled reader serves
// the channel.
bool AuthChannelInt::_rmxIncomingChannel(MessageChannel& channel) {
    incoming = true;
    if (!preparePackageList({L"_rmxIncomingChannel", channel})) return false;
    // True means here that the packages are ready, not that the peer is authenticated. The rest
    // runs through _rmxIncomingAuthMsg, which calls the same incomingChannel_step2 and
    // IncomingFinal as the code below.
    if (channel.pooledReader) return true;

    const NegotiationStep step{kFirstStep, channel};
    const MessagePtr firstToken = channel.RecvMessage(/*protect=*/false, timeoutMs_);
    if (!firstToken) return step.fail(authChannelDown, kInfo, L"Authentication receive first token failed");
    if (!incomingChannel_step2(channel, *firstToken) || !exchangePackageTokens(channel)) return false;

    // The last token is received protected, so the package exchange has to be complete before this
    // call.
    const MessagePtr lastToken = channel.RecvMessage(/*protect=*/true, timeoutMs_);
    if (!lastToken) return step.fail(authChannelDown, kInfo, L"Authentication incoming: recv last token failed");
    return IncomingFinal(channel, *lastToken);
}

// Answers the client's offer and sets up the chosen package. Nothing is sent before version,
// package and worker have all been accepted, so a refused client gets no choice token.
bool AuthChannelInt::incomingChannel_step2(MessageChannel& channel, const Message& firstToken) {
    const NegotiationStep step{kFirstStep, channel};
    const PropertyBag& offer = firstToken.bag;
    if (!step.checkMajorVersion(offer)) return false;
    // Kept for both of the server's tokens, which echo it to the client.
    clientMarker_ = numberItem(offer, item::kClientMarker);

    ServerChoice choice{.minor = agreedMinor(offer),
                        .package = choosePackage(step, offer, packageList),
                        .workerName = textItem(offer, item::kAuthWorkerName)};
    // An empty package needs no report of its own, as choosePackage has already logged the reason.
    if (choice.package.empty() || !bindToWorker(step, choice.workerName, choice.package)) return false;

    if (channel.isSharedMemory()) {
        channel.setLocalPeer(true);
    } else {
        // The event must exist before its name is sent, because the client tries to open it as
        // soon as it reads the answer. The member keeps it open until IncomingFinal has looked at
        // it.
        choice.challengeId = MessageHandler::GenerateId();
        challenge_ =
            MessageChannel::GetChallengeEvent(&channel, choice.challengeId, /*create=*/true, /*logFailure=*/false);
    }
    if (!sendServerChoice(channel, choice)) {
        return step.fail(authChannelDown, kInfo, L"Authentication send first token failed");
    }
    // Only now: the minor decides the form of messages, and the first tokens are in the form that every peer reads.
    owner_.peer.protocolMinor = choice.minor;
    // serverSetup can report the package as done at once, in which case the pooled path goes
    // straight on to the last token.
    return createAuthInstance(channel, choice.package) && (package->serverSetup(packageDone_) || failPackage());
}

// Writes the server's terms: the agreed minor instead of its own, the package, and both markers,
// one to be echoed and one echoed.
bool AuthChannelInt::sendServerChoice(MessageChannel& channel, const ServerChoice& choice) {
    serverMarker_ = newAuthMarker();
    Message token{MessageKind::Post};
    addNumberItem(token.bag, item::kMajorVersion, kProtocolMajor);
    addNumberItem(token.bag, item::kMinorVersion, choice.minor);
    token.bag.add(item::kSelectedPackage, choice.package);
    addNumberItem(token.bag, item::kServerMarker, serverMarker_);
    addNumberItem(token.bag, item::kClientMarker, clientMarker_);
    if (!choice.workerName.empty()) token.bag.add(item::kAuthWorkerName, choice.workerName);
    // A direct channel gets no guid. The client refuses an answer without one wherever the process
    // proof applies.
    if (!owner_.direct) {
        authGuid_ = MessageHandler::GenerateId();
        token.bag.add(item::kAuthGuid, authGuid_);
    }
    if (!channel.isSharedMemory()) token.bag.add(item::kChallengeEvent, choice.challengeId);
    return channel.SendMessageW(token, /*wrap=*/false, timeoutMs_);
}

// Judges the client's last token and answers it with the server's identity. Checks come before the
// answer, so the client reads AuthenticatedOk only after they have all passed.
bool AuthChannelInt::IncomingFinal(MessageChannel& channel, const Message& lastToken) {
    const NegotiationStep step{L"CORE::AuthChannelInt::IncomingFinal", channel};
    const PropertyBag& claims = lastToken.bag;
    PeerIdentity& peer = owner_.peer;

    if (!channel.isSharedMemory()) {
        // Moving the handle out closes the event at the end of this block. The wait of 0 only
        // polls: the client signals before it sends its last token, so an event not set by now
        // counts as a remote peer.
        const UniqueHandle challenge = std::move(challenge_);
        channel.setLocalPeer(challenge && WaitForSingleObject(challenge.get(), 0) == WAIT_OBJECT_0);
    }
    if (!echoesMarker(claims, item::kServerMarker, serverMarker_)) {
        return step.fail(authReplay, kWarn, L"Authentication incoming: server marker incorrect");
    }
    wstr ticketResponse;
    if (packageIs(kPackageTicketSsl) && !takeServerAuthTicket(textItem(claims, item::kTicket), ticketResponse)) {
        return step.fail(authTicketSsl, kWarn, L"Authentication ticket error");
    }
    // Stores the client's claims in the peer, where the checks below read the pid and replace the
    // user. Run later, it would overwrite the authenticated user with the claimed one.
    if (!owner_.processPeerParams(channel, claims)) return false;
    mapLegacyPeerName(channel);

    // The handles of a protected process are out of reach, so its claims stay unproven.
    if (proofApplies(channel) && !coreportable::IsProtectedProcess(peer.pid) &&
        !verifyProcessProof(step, authGuid_, claims, peer)) {
        return false;
    }
    if (package->canImpersonate() && !learnPeerUser(step)) return false;
    // The certificate proves who the client is, and a worker sees it through QueryAuthInfo; the user that the client
    // names is only a claim.
    if (packageIs(kPackageCertSsl)) peer.user = kUnprovenUser;
    // Sent before complete, so a channel whose answer cannot be delivered is not completed.
    if (!sendServerIdentity(channel, ticketResponse)) {
        return step.fail(authChannelDown, kInfo, L"Authentication incoming: send last token failed");
    }

    complete(channel, peer.user);
    wstr flags = wstr{L", canImpersonate = "} + truth(owner_.canImpersonate());
    if (!owner_.direct) flags << L", secure params = " << truth(peer.secureParams);
    step.log(kDebug, L"Incoming %s channel from machine %s %s to %s%s Authenticated through %s%s%s", protocolName_,
             peer.machine, channel.name(), g_messaging->programName(), identityPart(peer.user), packageInt->name,
             packageInt->packageInfo, flags);
    return true;
}

/// Replaces the user that the client claims with the one that it has authenticated as.
bool AuthChannelInt::learnPeerUser(const NegotiationStep& step) {
    // The name comes from the thread's identity: while it impersonates, getUserDomainName returns
    // the client's user.
    if (!package->Impersonate()) return step.fail(authImpersonate, kInfo, L"Failed to impersonate incoming connection");
    {
        // Reverts on leaving the block, even by an exception. Without it the thread would go on as
        // the client, and sendServerIdentity would report the client's user as the server's.
        const ScopeExit revert{[this] { package->RevertToSelf(); }};
        owner_.peer.user = coreportable::getUserDomainName();
    }
    return !owner_.peer.user.empty() ||
           step.fail(authImpersonate, kInfo, L"Failed to get impersonated userdomain name");
}

// Mirrors the client's last token, with the client's marker echoed. The ticket response is added
// only when takeServerAuthTicket has produced one.
bool AuthChannelInt::sendServerIdentity(MessageChannel& channel, const wstr& ticketResponse) {
    Message token{MessageKind::Post};
    owner_.addLocalParams(token.bag);
    token.bag.addBool(item::kAuthenticatedOk, true);
    token.bag.add(item::kUserDomainName, coreportable::getUserDomainName());
    token.bag.add(item::kProgramName, getLocalProgramName());
    if (!ticketResponse.empty()) token.bag.set(item::kTicket, ticketResponse);
    addNumberItem(token.bag, item::kClientMarker, clientMarker_);
    return channel.SendMessageW(token, /*wrap=*/true, timeoutMs_);
}

}  // namespace CORE
