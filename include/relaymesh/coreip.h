/// Connecting and listening over IPv4 and IPv6, as the "IpProtocolUsage" setting directs.
///
/// Layer: common
/// Ownership and threading: stateless; any thread. A returned socket is the caller's to close. The caller has
/// initialised Winsock.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

namespace CORE::coreIP {

/// The dual usages take both families and prefer the one they name.
enum class ProtocolUsage : int { IPv4 = 0, IPv6 = 1, Dual4 = 2, Dual6 = 3 };

/// The setting, read afresh on every call.
[[nodiscard]] RMX_API ProtocolUsage ipProtocolUsage();
[[nodiscard]] RMX_API const wchar_t* ipProtocolUsageName(ProtocolUsage usage);

/// A socket connected to `host`, or INVALID_SOCKET after logging why. `port` is a number or a service name.
/// A dual usage tries the first address of the preferred family, every address of the other, then the rest.
/// `connectedAddress` receives the numeric address that answered.
[[nodiscard]] RMX_API SOCKET connect(const wchar_t* host, const wchar_t* port, int socketType = SOCK_STREAM,
                                     int protocol = IPPROTO_TCP, wstr* connectedAddress = nullptr);

/// A socket bound exclusively and, unless it is for datagrams, listening; or INVALID_SOCKET after logging why.
/// A null or empty `address` means every local address and needs a numeric, non-zero `port`.
[[nodiscard]] RMX_API SOCKET listen(const wchar_t* address, const wchar_t* port, int socketType = SOCK_STREAM,
                                    int protocol = IPPROTO_TCP);

/// True for "localhost", this computer's name, and the numeric addresses to which that name resolves.
[[nodiscard]] RMX_API bool isLocalHost(const wchar_t* host);

}  // namespace CORE::coreIP
