// The names of protocols, errors and this program, as channels report them.
#include "messaging/channel/message_channel.h"

#include <algorithm>
#include <iterator>

namespace CORE {
namespace {

/// By channel type.
constexpr const wchar_t* kBuiltInProtocols[] = {L"SharedMemory", L"SharedMemoryClient", L"Socket"};

constexpr const wchar_t* kErrorNames[] = {
    L"noError",         L"outOfResources", L"hostUnreachable", L"connectTimeout", L"authPackage",
    L"authChannelDown", L"authReplay",     L"authImpersonate", L"rmxVersion",     L"rmxShuttingDown",
    L"authSspi",        L"authTicketSsl",  L"authCertSsl",
};

const wchar_t* nameOf(std::span<const wchar_t* const> names, uint32_t value) {
    return value < names.size() ? names[value] : L"Unknown";
}

}  // namespace

wstr MessageChannel::GetProtocolName() const {
    return type_ == channelTypes::external ? L"ExternalProtocol"
                                           : nameOf(kBuiltInProtocols, static_cast<uint32_t>(type_));
}

const wchar_t* channelErrorName(channelErrorTypes error) {
    return nameOf(kErrorNames, static_cast<uint32_t>(error));
}

bool IsBuiltInChannelProtocol(const wchar_t* name) {
    return std::ranges::any_of(kBuiltInProtocols, [name](const wchar_t* known) { return wstr::equalsi(name, known); });
}

wstr GetExeBaseName() {
    const wstr path = wstr::getModuleName();
    return path.empty() ? wstr{L"<UNKNOWN>"} : wstr::dropSuffix(wstr::lastPath(path));
}

}  // namespace CORE
