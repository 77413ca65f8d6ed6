#pragma once

#include <relaymesh/auth_package.h>
#include <relaymesh/channel_types.h>

#include <cstdint>

namespace CORE {

inline constexpr wchar_t kPackageNone[] = L"NONE";
inline constexpr wchar_t kPackageSspi[] = L"SSPI";
inline constexpr wchar_t kPackageTicketSsl[] = L"TICKETSSL";
inline constexpr wchar_t kPackageCertSsl[] = L"CERTSSL";

/// In the settings of a channel that logs in to one worker, and in that worker's: the worker and its package.
inline constexpr wchar_t kSetupWorkerName[] = L"workerName";
inline constexpr wchar_t kSetupAuthPackage[] = L"authPackage";

/// What a package is told by whoever drives it. The defaults are those of a package without a channel.
struct AuthPackageInt {
    static constexpr uint32_t kNoProtocolMinor = 0xFFFFFFFF;

    /// Gives a package that is fresh from its factory its private part, which lives as long as the package.
    static AuthPackageInt& attach(AuthPackage& package, const wstr& name);

    wstr name;  ///< In the registry.
    MessageChannel* channel = nullptr;
    uint32_t timeoutMs = 0;
    wstr packageInfo;
    wstr ticket;
    wstr secondTicket;
    uint32_t protocolMinor = kNoProtocolMinor;
    channelErrorTypes failureCode = channelErrorTypes::authPackage;  ///< What the channel reports when a step fails.
};

}  // namespace CORE
