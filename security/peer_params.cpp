// The identity that the two sides tell each other in their last tokens.
#include <relaymesh/coreportable.h>
#include <relaymesh/product.h>

#include "messaging/messaging_state.h"
#include "security/auth_channel.h"
#include "security/negotiation.h"

namespace CORE {
namespace {

/// Older peers call a program by its role.
constexpr uint32_t kFirstMinorWithProgramNames = 3;

// One row of the translation between program names and the role names that peers below minor 3
// use.
struct Role {
    const wchar_t* program;
    const wchar_t* role;
    uint32_t installedRole = 0;  ///< 0: whatever is installed.
};

// Order matters: the first fitting row wins, so the qvnd row for any installation must follow
// those for one installed role.
constexpr Role kRoles[] = {
    {L"qvcl", L"client"},
    {L"qvss", L"guest-sm"},
    {L"qvnd", L"client-nm", InstRoleClient},
    {L"qvnd", L"guest-nm", InstRoleAgent},
    {L"qvnd", L"broker-nm", InstRolePrimaryServer},
    {L"qvnd", L"nm"},
};

}  // namespace

// Writes the items common to both sides. The user and program name are left to the callers,
// because client and server obtain the user differently.
void AuthChannel::addLocalParams(PropertyBag& out) const {
    out.add(item::kMachineName, private_.ownMachine);
    addNumberItem(out, item::kLangId, g_messaging->language);
    addNumberItem(out, item::kSession, coreportable::getSessionId());
    out.add(item::kExe, GetExeBaseName());
    addNumberItem(out, item::kPid, GetCurrentProcessId());
    addNumberItem(out, item::kProgFlags, g_messaging->startFlags);
    out.add(item::kProgramPath, wstr::getModuleName());
}

// Reads the peer's claims into the peer and names the channel after its program. The first missing
// item ends the reading with a failure, and fields taken before it keep their new values.
bool AuthChannel::processPeerParams(MessageChannel& channel, const PropertyBag& lastToken) {
    const NegotiationStep step{L"CORE::AuthChannel::processPeerParams", channel};
    const auto take = [&]<class Field>(const wchar_t* name, const wchar_t* description, Field& field) {
        if (!lastToken.getPtr(name)) {
            return step.fail(channelErrorTypes::rmxVersion, kError, L"Authentication last token missing %s",
                             description);
        }
        if constexpr (std::is_integral_v<Field>) {
            field = static_cast<Field>(numberItem(lastToken, name));
        } else if (const wstr text = textItem(lastToken, name); text.view() != field.view()) {
            field = text;  // Only then: a direct channel is listed already when the node manager repeats these.
        }
        return true;
    };

    wstr programName;
    if (!take(item::kMachineName, L"machine name", peer.machine) ||
        !take(item::kProgramName, L"remote name", programName)) {
        return false;
    }
    channel.setName(programName);
    // Peers below this minor send only the two names above at this point, so the other items must
    // not be demanded of them.
    if (peer.protocolMinor < minor::kIdentityInNegotiation) return true;

    return take(item::kSession, L"session id", peer.session) &&           //
           take(item::kExe, L"exe name", peer.exe) &&                     //
           take(item::kPid, L"pid", peer.pid) &&                          //
           take(item::kProgFlags, L"program flags", peer.progFlags) &&    //
           take(item::kLangId, L"langid", peer.langId) &&                 //
           take(item::kUserDomainName, L"userdomain name", peer.user) &&  //
           take(item::kProgramPath, L"exe path", peer.exePath);
}

wstr AuthChannelInt::getLocalProgramName() const {
    wstr name = g_messaging->programName();
    if (owner_.peer.protocolMinor >= kFirstMinorWithProgramNames) return name;
    // For a peer at minor 2, qvnd on an agent installation becomes guest-nm, and on an
    // installation that no row names it becomes nm. A program outside the table keeps its name.
    for (const auto& [program, role, installedRole] : kRoles) {
        if (name.view() == program && (installedRole == 0 || installedRole == GetInstRole().GetType())) return role;
    }
    return name;
}

void AuthChannelInt::mapLegacyPeerName(MessageChannel& channel) const {
    if (owner_.peer.protocolMinor >= kFirstMinorWithProgramNames) return;
    // The reverse direction ignores the installed role, which describes this machine and not the
    // peer: client-nm, guest-nm, broker-nm and nm all become qvnd.
    const wstr name = channel.name();
    for (const Role& known : kRoles) {
        if (name.equalsi(known.role)) channel.setName(known.program);
    }
}

}  // namespace CORE
