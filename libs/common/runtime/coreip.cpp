/*
 * Opens connected and listening sockets over IPv4, IPv6 or both, and tells whether a host name
 * means this computer. The registry setting read by `ipProtocolUsage` decides which families are
 * asked for and which comes first. `connect` resolves the host and tries the addresses in turn,
 * while `listen` binds a single local address, either the wildcard or the first suitable one
 * resolved. Both log their failures and return INVALID_SOCKET; a socket they return belongs to the
 * caller. Winsock must have been started before any of this is used.
 */
#include <relaymesh/coreip.h>

#include <relaymesh/corelogger.h>
#include <relaymesh/coreosver.h>
#include <relaymesh/product.h>

#include "libs/common/unique.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace CORE::coreIP {

namespace {

// The order must follow the values of `ProtocolUsage`, because a position here is cast to the enum
// and back.
constexpr const wchar_t* kUsageNames[] = {L"IPv4", L"IPv6", L"Dual4", L"Dual6"};

bool isDual(ProtocolUsage usage) {
    return usage == ProtocolUsage::Dual4 || usage == ProtocolUsage::Dual6;
}

int preferredFamily(ProtocolUsage usage) {
    return usage == ProtocolUsage::IPv4 || usage == ProtocolUsage::Dual4 ? AF_INET : AF_INET6;
}

int otherFamily(int family) {
    return family == AF_INET ? AF_INET6 : AF_INET;
}

// The default argument is evaluated at the call, so the call must come before anything that could
// replace the last socket error. Resolver errors are passed in, since getaddrinfo returns them.
wstr socketErrorText(int error = WSAGetLastError()) {
    return wstr::formatError(static_cast<unsigned long>(error));
}

addrinfo hintsFor(ProtocolUsage usage, int socketType, int protocol) {
    addrinfo hints{};
    // Leaving the family open gets the addresses of both families from one query.
    hints.ai_family = isDual(usage) ? AF_UNSPEC : preferredFamily(usage);
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    return hints;
}

/// The answer of the resolver.
class Resolved {
public:
    // The converted strings are temporaries that last until getaddrinfo has returned, which is as
    // long as they are needed. A null port is passed on as null, for a lookup of addresses alone.
    Resolved(const wchar_t* host, const wchar_t* port, const addrinfo* hints)
        : error_(getaddrinfo(mstr::to_mstr(host), port ? mstr::to_mstr(port).c_str() : nullptr, hints, list_.put())) {}

    [[nodiscard]] int error() const { return error_; }

    /// The entries of `family`, or all of them, in the resolver's order.
    [[nodiscard]] std::vector<const addrinfo*> entries(int family = AF_UNSPEC) const {
        // The pointers lead into the resolver's list, so they must not outlive this object.
        std::vector<const addrinfo*> found;
        for (const addrinfo* entry = list_.get(); entry; entry = entry->ai_next) {
            if (family == AF_UNSPEC || entry->ai_family == family) found.push_back(entry);
        }
        return found;
    }

private:
    // Must stay declared before `error_`, whose initializer has getaddrinfo write into this
    // member.
    Unique<addrinfo*, freeaddrinfo> list_;
    int error_;
};

std::optional<wstr> numericText(const addrinfo& entry) {
    char text[NI_MAXHOST];
    const auto length = static_cast<socklen_t>(entry.ai_addrlen);
    // The numeric flag keeps getnameinfo from looking up a name. The text of a link-local IPv6
    // address may end in a scope, as in fe80::1%12.
    if (getnameinfo(entry.ai_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
    return wstr::to_wstr(text);
}

UniqueSocket openSocket(int family, int socketType, int protocol) {
    UniqueSocket opened{::socket(family, socketType, protocol)};
    if (!opened) corelogger::error(L"coreIP: Unable to get IPv%u socket", family == AF_INET ? 4 : 6);
    return opened;
}

/// The first address of the preferred family, then every address of the other, then the rest.
std::vector<const addrinfo*> connectOrder(const Resolved& resolved, ProtocolUsage usage) {
    std::vector<const addrinfo*> order = resolved.entries(preferredFamily(usage));
    if (isDual(usage)) {
        const auto others = resolved.entries(otherFamily(preferredFamily(usage)));
        // With Dual4 and the answers A4, B4, X6, Y6 the order becomes A4, X6, Y6, B4, so a host
        // whose IPv4 doesn't work is tried over IPv6 after one failure. If the preferred family
        // has no address there is no second position to insert at, and the others make up the
        // whole list.
        order.insert(order.empty() ? order.end() : order.begin() + 1, others.begin(), others.end());
    }
    return order;
}

// One zeroed buffer that fits an address of either family and can be handed to bind as a plain
// `sockaddr`.
union LocalAddress {
    sockaddr_storage storage{};
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;

    [[nodiscard]] int family() const { return storage.ss_family; }
    // The length has to be that of the family's own structure, not of the whole union.
    [[nodiscard]] int size() const { return family() == AF_INET ? sizeof v4 : sizeof v6; }
};

// Dual4 listens on IPv6 as well, because only an IPv6 socket can serve both families.
int listenFamily(ProtocolUsage usage) {
    return usage == ProtocolUsage::IPv4 ? AF_INET : AF_INET6;
}

std::optional<LocalAddress> wildcardAddress(const wchar_t* port, ProtocolUsage usage) {
    const wstr text = wstr(port).noOctal();
    const auto number = static_cast<uint16_t>(text.toUInt());
    // Port 0 is refused, because bind would take it as a request for any free port.
    if (!text.isNum() || number == 0) {
        corelogger::error(L"coreIP: port must be numeric for INADDR_ANY");
        return std::nullopt;
    }
    // In both families the wildcard address is all zeros and the port lies in the same place.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    LocalAddress address;
    // Writing through the IPv4 view serves both families, since the family field too lies in the
    // same place.
    address.v4.sin_family = static_cast<short>(listenFamily(usage));
    address.v4.sin_port = htons(number);
    return address;
}

std::optional<LocalAddress> resolveListenAddress(const wchar_t* host, const wchar_t* port, ProtocolUsage usage,
                                                 addrinfo hints) {
    hints.ai_flags = AI_PASSIVE;
    const Resolved resolved{host, port, &hints};
    if (resolved.error()) {
        corelogger::error(L"coreIP: Unable to get listen address, error %s", socketErrorText(resolved.error()).c_str());
        return std::nullopt;
    }

    auto entries = resolved.entries(listenFamily(usage));
    // Only the dual usages fall back to IPv4; plain IPv6 without an IPv6 address is an error.
    if (entries.empty() && isDual(usage)) {
        entries = resolved.entries(AF_INET);
        if (!entries.empty()) corelogger::trace(L"coreIP: no IPv6 address, use IPv4 only");
    }
    if (entries.empty()) {
        corelogger::error(L"coreIP: no listen address for %s",
                          isDual(usage) ? L"IPv6 or IPv4" : ipProtocolUsageName(usage));
        return std::nullopt;
    }

    const addrinfo& chosen = *entries.front();
    LocalAddress address;
    // Keeps the copy below from running past the buffer.
    if (chosen.ai_addrlen > sizeof address.storage) {
        corelogger::error(L"coreIP: address length %u to big", static_cast<unsigned>(chosen.ai_addrlen));
        return std::nullopt;
    }
    std::memcpy(&address.storage, chosen.ai_addr, chosen.ai_addrlen);
    return address;
}

ProtocolUsage listenUsage() {
    const ProtocolUsage usage = ipProtocolUsage();
    corelogger::debug(L"coreIP: listen ipusage=%s", ipProtocolUsageName(usage));
    // One socket for both families needs Windows Vista or later. On older systems the dual usages
    // become IPv4, while plain IPv6 stays as it is.
    if (!isDual(usage) || coreosver::level() >= coreosver::nt60) return usage;
    corelogger::trace(L"coreIP: listen ipusage DOWNGRADED to IPv4");
    return ProtocolUsage::IPv4;
}

bool setOption(SOCKET socket, int level, int option, DWORD value) {
    return setsockopt(socket, level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// For example, fe80::1%12 becomes fe80::1.
wstr withoutScope(const wstr& address) {
    return address.left(address.find(L'%'));
}

}  // namespace

ProtocolUsage ipProtocolUsage() {
    const wstr text = wstr::readRegistryPolicyOverride(productRegPath() + L"\\IpProtocolUsage", L"");
    const auto* const found =
        std::ranges::find_if(kUsageNames, [&](const wchar_t* name) { return text.equalsi(name); });
    // Names match in any case; a text that is none of them, such as an empty one, means IPv4.
    return found == std::end(kUsageNames) ? ProtocolUsage::IPv4 : static_cast<ProtocolUsage>(found - kUsageNames);
}

const wchar_t* ipProtocolUsageName(ProtocolUsage usage) {
    // A negative value turns into a huge index here, so one comparison catches both ends of the
    // range.
    const auto index = static_cast<size_t>(usage);
    return index < std::size(kUsageNames) ? kUsageNames[index] : L"?";
}

SOCKET connect(const wchar_t* host, const wchar_t* port, int socketType, int protocol, wstr* connectedAddress) {
    const ProtocolUsage usage = ipProtocolUsage();
    corelogger::trace(L"coreIP: try to connect to '%s', ipusage=%s", host, ipProtocolUsageName(usage));

    const addrinfo hints = hintsFor(usage, socketType, protocol);
    const Resolved resolved{host, port, &hints};
    if (resolved.error()) {
        corelogger::debug(L"coreIP: Unable to resolve address '%s', error %s", host,
                          socketErrorText(resolved.error()).c_str());
        return INVALID_SOCKET;
    }

    for (const addrinfo* entry : connectOrder(resolved, usage)) {
        // A socket is in no defined state after a failed connect, so every attempt has its own.
        UniqueSocket socket = openSocket(entry->ai_family, socketType, protocol);
        // One family may be unavailable on this computer while the other works, so the loop goes
        // on to the next address.
        if (!socket) continue;
        // Formatted before the attempt, because a getnameinfo call after a failed connect could
        // replace the error that is logged.
        const wstr address = numericText(*entry).value_or(L"?");
        if (::connect(socket.get(), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0) {
            corelogger::debug(L"coreIP: connected to %s with address %s", host, address.c_str());
            // Written only on success; after a failure the caller's string is unchanged.
            if (connectedAddress) *connectedAddress = address;
            return socket.release();
        }
        corelogger::trace(L"coreIP: Unable to connect to %s, error %s", address.c_str(), socketErrorText().c_str());
    }
    corelogger::debug(L"coreIP: Unable to connect to '%s', no address served", host);
    return INVALID_SOCKET;
}

SOCKET listen(const wchar_t* address, const wchar_t* port, int socketType, int protocol) {
    const ProtocolUsage usage = listenUsage();
    // A null or an empty address means all interfaces. No resolver is needed then, but the port
    // must be a number.
    const bool wildcard = !address || !*address;
    const std::optional<LocalAddress> local =
        wildcard ? wildcardAddress(port, usage)
                 : resolveListenAddress(address, port, usage, hintsFor(usage, socketType, protocol));
    if (!local) return INVALID_SOCKET;

    UniqueSocket socket = openSocket(local->family(), socketType, protocol);
    if (!socket) return INVALID_SOCKET;
    // Windows limits an IPv6 socket to IPv6 unless this option is cleared, which has to happen
    // before bind. If that fails, the error is logged and the socket goes on to serve IPv6 alone.
    if (wildcard && isDual(usage) && !setOption(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, FALSE)) {
        corelogger::error(L"coreIP: Unable to set dual stack mode, error %s", socketErrorText().c_str());
    }
    // Set before bind, where it takes effect: no other socket can then bind the same address and
    // port by asking for address reuse. A failure here does not stop the listening.
    setOption(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE);

    if (::bind(socket.get(), &local->any, local->size()) != 0) {
        corelogger::error(L"coreIP: Unable to bind socket, error %s", socketErrorText().c_str());
        return INVALID_SOCKET;
    }
    // A datagram socket receives as soon as it is bound and has no queue of connections to open.
    if (socketType != SOCK_DGRAM && ::listen(socket.get(), SOMAXCONN) != 0) {
        corelogger::error(L"coreIP: Unable to listen on socket, error %s", socketErrorText().c_str());
        return INVALID_SOCKET;
    }
    corelogger::debug(L"coreIP: listening OK, ipusage=%s", ipProtocolUsageName(usage));
    return socket.release();
}

bool isLocalHost(const wchar_t* host) {
    const wstr name{host};
    if (name == L"localhost") return true;
    const wstr computer = wstr::getComputerName();
    if (computer.equalsi(name)) return true;
    // A numeric address contains a dot or a colon in its usual form, so other names are answered
    // without asking the resolver.
    if (name.find_first_of(L".:") == wstr::npos) return false;

    const Resolved own{computer, nullptr, nullptr};
    return std::ranges::any_of(own.entries(), [&name](const addrinfo* entry) {
        const std::optional<wstr> text = numericText(*entry);
        if (!text) return false;
        const bool scoped = text->find(L'%') != wstr::npos;
        // A scope number counts only on the computer that gave it, so it is dropped from both
        // sides: an own address fe80::1%12 matches fe80::1 as well as fe80::1%5.
        return scoped ? withoutScope(*text).equalsi(withoutScope(name)) : text->equalsi(name);
    });
}

}  // namespace CORE::coreIP
