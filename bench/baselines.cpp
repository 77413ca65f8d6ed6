#include "bench/baselines.h"

#include <memory>
#include <thread>

#include "libs/common/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace bench {
namespace {

using CORE::Bytes;
using CORE::UniqueHandle;
using CORE::UniqueSocket;
using support::ChildProcess;

constexpr size_t kBlockSize = 32752;

/// Two events and room for one block, found by name.
class Exchange {
public:
    explicit Exchange(const std::wstring& name)
        : ping_{CreateEventW(nullptr, FALSE, FALSE, (name + L"-ping").c_str())},
          pong_{CreateEventW(nullptr, FALSE, FALSE, (name + L"-pong").c_str())},
          section_{CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockSize, name.c_str())},
          block_{MapViewOfFile(section_.get(), FILE_MAP_WRITE, 0, 0, 0)} {
        require(ping_ && pong_ && block_, "cannot create the baseline's objects");
    }

    void send(const Bytes& bytes) const {
        forEachBlock(bytes.size(), [&](size_t at, size_t size) {
            std::copy_n(bytes.data() + at, size, block());
            SetEvent(ping_.get());
            WaitForSingleObject(pong_.get(), INFINITE);
        });
    }

    void receive(Bytes& bytes) const {
        forEachBlock(bytes.size(), [&](size_t at, size_t size) {
            WaitForSingleObject(ping_.get(), INFINITE);
            std::copy_n(block(), size, bytes.data() + at);
            SetEvent(pong_.get());
        });
    }

private:
    /// No bytes are one empty block.
    static void forEachBlock(size_t total, auto action) {
        for (size_t at = 0; at == 0 || at < total; at += kBlockSize) action(at, std::min(kBlockSize, total - at));
    }

    uint8_t* block() const { return static_cast<uint8_t*>(block_.get()); }

    UniqueHandle ping_, pong_, section_;
    CORE::UniqueView block_;
};

std::wstring newExchangeName() {
    static int made = 0;
    return L"baseline-" + std::to_wstring(++made);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

UniqueSocket withoutDelay(SOCKET connection) {
    const BOOL on = TRUE;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return UniqueSocket{connection};
}

bool transfer(auto sendOrReceive, const UniqueSocket& connection, Bytes& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const int size = sendOrReceive(connection.get(), reinterpret_cast<char*>(&bytes[at]), bytes.size() - at, 0);
        if (size <= 0) return false;
        at += size;
    }
    return true;
}

TEST_ROLE(eventPartner) {
    const Exchange exchange{args.at(0)};
    Bytes bytes(std::stoul(args.at(1)));
    for (;;) exchange.receive(bytes);
}

TEST_ROLE(tcpPartner) {
    support::startSockets();
    const UniqueSocket listener{socket(AF_INET, SOCK_STREAM, 0)};
    const sockaddr_in address = loopback(std::stoul(args.at(0)));
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    listen(listener.get(), 1);
    support::tellParent("listening");

    const UniqueSocket connection = withoutDelay(accept(listener.get(), nullptr, nullptr));
    Bytes request(std::stoul(args.at(1))), answer(kSmallSize);
    while (transfer(recv, connection, request) && transfer(send, connection, answer)) continue;
    return 0;
}

/// An Action must be copyable, and what these hold is not.
Action shared(auto roundTrip) {
    return [held = std::make_shared<decltype(roundTrip)>(std::move(roundTrip))] { (*held)(); };
}

}  // namespace

Action eventPingPongWithThread() {
    const std::wstring name = newExchangeName();
    // The partner waits on for the few seconds that are left of the process.
    std::thread{[exchange = Exchange{name}] {
        for (Bytes nothing;;) exchange.receive(nothing);
    }}.detach();
    return shared([exchange = Exchange{name}] { exchange.send({}); });
}

Action eventPingPongWithProcess(size_t size) {
    const std::wstring name = newExchangeName();
    return shared([exchange = Exchange{name},
                   partner = ChildProcess::role("eventPartner", {name, std::to_wstring(size)}),
                   bytes = Bytes(size, 1)] { exchange.send(bytes); });
}

Action tcpPingPong(size_t size) {
    const uint16_t port = support::freePort();
    auto partner = ChildProcess::role("tcpPartner", {std::to_wstring(port), std::to_wstring(size)});
    require(partner.waitForLine("listening"), "the baseline's partner does not listen");
    UniqueSocket connection = withoutDelay(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    require(connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
            "cannot reach the baseline's partner");

    return shared([partner = std::move(partner), connection = std::move(connection), request = Bytes(size, 1),
                   answer = Bytes(kSmallSize)]() mutable {
        require(transfer(send, connection, request) && transfer(recv, connection, answer), "the baseline failed");
    });
}

}  // namespace bench
