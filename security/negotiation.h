#pragma once

// What the two sides of the negotiation share: the items of their tokens, the version and marker rules, and how a step
// reports its failure.

#include <relaymesh/log.h>
#include <relaymesh/property_bag.h>

#include <cstdint>

#include "messaging/channel/channel_log.h"
#include "messaging/channel/message_channel.h"

namespace CORE {

inline constexpr uint32_t kProtocolMajor = 2;
inline constexpr uint32_t kProtocolMinor = 9;

/// The names of the items in the first and last tokens.
namespace item {
inline constexpr wchar_t kMajorVersion[] = L"MajorVersion";
inline constexpr wchar_t kMinorVersion[] = L"MinorVersion";
inline constexpr wchar_t kPackageList[] = L"PackageList";
inline constexpr wchar_t kSelectedPackage[] = L"SelectedPackage";
inline constexpr wchar_t kClientMarker[] = L"clientMarker";
inline constexpr wchar_t kServerMarker[] = L"serverMarker";
inline constexpr wchar_t kAuthWorkerName[] = L"authWorkerName";
inline constexpr wchar_t kAuthGuid[] = L"authGuid";
inline constexpr wchar_t kChallengeEvent[] = L"challengeEvent";
inline constexpr wchar_t kMachineName[] = L"machineName";
inline constexpr wchar_t kLangId[] = L"langIdName";
inline constexpr wchar_t kSession[] = L"session";
inline constexpr wchar_t kExe[] = L"exe";
inline constexpr wchar_t kPid[] = L"pid";
inline constexpr wchar_t kProgFlags[] = L"progFlags";
inline constexpr wchar_t kProgramPath[] = L"programPath";
inline constexpr wchar_t kUserDomainName[] = L"userDomainName";
inline constexpr wchar_t kProgramName[] = L"programName";
inline constexpr wchar_t kTicket[] = L"ticket";
inline constexpr wchar_t kGuidMappingHandle[] = L"guidFileMappingHandle";
inline constexpr wchar_t kAuthenticatedOk[] = L"AuthenticatedOk";
}  // namespace item

/// A text item up to its first zero; empty when it is missing.
inline wstr textItem(const PropertyBag& token, const wchar_t* name) {
    return token.getPtr(name);
}

/// Numbers travel as signed decimal text; a missing one is 0.
inline uint32_t numberItem(const PropertyBag& token, const wchar_t* name) {
    return static_cast<uint32_t>(token.getInt(name, 0));
}
inline void addNumberItem(PropertyBag& token, const wchar_t* name, uint32_t value) {
    token.addInt(name, static_cast<int>(value));
}

/// The minor that both sides speak, given the peer's first token.
[[nodiscard]] uint32_t agreedMinor(const PropertyBag& firstToken);

/// The random value that one side sends and the other echoes, so that a token of another negotiation shows.
[[nodiscard]] uint32_t newAuthMarker();

/// A peer may leave the echo out, but not get it wrong.
[[nodiscard]] bool echoesMarker(const PropertyBag& token, const wchar_t* name, uint32_t marker);

/// One operation of a channel's negotiation, under the name that its lines have in the log.
class NegotiationStep {
public:
    NegotiationStep(const wchar_t* operation, MessageChannel& negotiating)
        : channel{negotiating}, operation_{operation} {}

    template <class... Arguments>
    void log(SysMessageType level, const wchar_t* format, const Arguments&... arguments) const {
        logChannel(level, operation_, channel, format, arguments...);
    }

    /// Logs why the negotiation ends, makes `error` the channel's error type and returns false.
    template <class... Arguments>
    bool fail(channelErrorTypes error, SysMessageType level, const wchar_t* format,
              const Arguments&... arguments) const {
        log(level, format, arguments...);
        channel.security().errorType = error;
        return false;
    }

    [[nodiscard]] bool checkMajorVersion(const PropertyBag& firstToken) const;

    MessageChannel& channel;

private:
    const wchar_t* const operation_;
};

}  // namespace CORE
