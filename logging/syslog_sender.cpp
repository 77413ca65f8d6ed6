#include "logging/syslog_sender.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/product.h>

#include <ws2tcpip.h>

#include <algorithm>

#include "logging/log_switches.h"

namespace CORE {
namespace {

constexpr size_t kMaxDatagram = 1024;

/// In the order of the levels.
constexpr const wchar_t* kLevelNames[] = {L"Trace", L"Debug", L"Info", L"Warn", L"Error"};

/// The fields of RFC 5424 that follow the time stamp: host, application, and three that are left open.
mstr buildHeaderInsert() {
    return (wstr{L" "} + coreportable::getComputerDomainName() + L" " + GetInstRole().GetDesc() + L" - - -")._mstr();
}

wstr socketError() {
    return wstr::formatError(WSAGetLastError());
}

}  // namespace

struct SyslogSender::Destination {
    int32_t minimumLevel = kNoLevel;
    wstr host = L"localhost";
    wstr port = L"514";

    /// Returns what is wrong with `spec`, if anything.
    wstr parse(const wstr& spec) {
        corestrvec<wchar_t> parts = spec.split(L'|');
        if (parts.empty() || parts.size() > 3) {
            return wstr::printf(L"SyslogSendSpec wrong number of parts = %u", static_cast<unsigned>(parts.size()));
        }
        for (wstr& part : parts) part.trim();

        const auto* level = std::ranges::find_if(kLevelNames, [&](auto* name) { return parts[0].equalsi(name); });
        if (level == std::end(kLevelNames)) return wstr::printf(L"SyslogSendSpec bad SendLevel = %s", parts[0].c_str());
        minimumLevel = static_cast<int32_t>(level - kLevelNames);

        if (parts.size() > 1) host = parts[1];
        if (parts.size() > 2) port = parts[2];
        return port.toUInt() != 0 ? wstr{} : wstr::printf(L"SyslogSendSpec bad port spec = %s", port.c_str());
    }
};

SyslogSender::~SyslogSender() {
    replaceSocket({}, kNoLevel);
    if (socketsStarted_) WSACleanup();
}

wstr SyslogSender::parseSyslogSendSpec(wstr spec) {
    replaceSocket({}, kNoLevel);
    if (spec.trim().empty() || !g_logSwitches.syslogAllowed) return {};
    Destination destination;
    const wstr failure = destination.parse(spec);
    return failure.empty() ? open(destination) : failure;
}

wstr SyslogSender::open(const Destination& destination) {
    if (!socketsStarted_) {
        WSADATA data{};
        if (const int error = WSAStartup(MAKEWORD(2, 2), &data)) {
            return wstr::printf(L"WSAStartup FAILED error = %u", error);
        }
        socketsStarted_ = true;
    }

    const wchar_t* host = destination.host;
    const ADDRINFOW hints{.ai_family = AF_UNSPEC, .ai_socktype = SOCK_DGRAM, .ai_protocol = IPPROTO_UDP};
    Unique<ADDRINFOW*, FreeAddrInfoW> address;
    if (const int error = GetAddrInfoW(host, destination.port, &hints, address.put())) {
        return wstr::printf(L"SyslogSendSpec: Unable to resolve address '%s', error %s", host,
                            wstr::formatError(error).c_str());
    }

    UniqueSocket socket{::socket(address->ai_family, SOCK_DGRAM, IPPROTO_UDP)};
    if (!socket) return wstr::printf(L"SyslogSendSpec: socket create FAILED, error: %s", socketError().c_str());
    if (connect(socket.get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        return wstr::printf(L"SyslogSendSpec: connect to %s FAILED, error: %s", host, socketError().c_str());
    }
    replaceSocket(std::move(socket), destination.minimumLevel);
    return {};
}

void SyslogSender::replaceSocket(UniqueSocket socket, int32_t minimumLevel) {
    mstr insert = socket ? buildHeaderInsert() : mstr{};
    const coresync lock{lock_};
    socket_ = std::move(socket);
    headerInsert_ = std::move(insert);
    g_logSwitches.syslogLevel = minimumLevel;
    publishWantedLevel();
}

void SyslogSender::sendSyslogDatagram(const wstr& line) {
    mstr datagram = line._mstr();
    const size_t endOfStamp = datagram.find(' ');
    if (endOfStamp == mstr::npos) return;

    const coresync lock{lock_};
    if (!socket_) return;
    datagram.insert(endOfStamp, headerInsert_).insert(0, "<1>1 ");
    send(socket_.get(), datagram.c_str(), static_cast<int>(std::min(datagram.size(), kMaxDatagram)), 0);
}

}  // namespace CORE
