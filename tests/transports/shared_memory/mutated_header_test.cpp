// Whatever the other process writes into the two headers, a connection stays inside its halves and keeps its deadlines.
#include "tests/support/framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/mutation.h"
#include "transports/shared_memory/share_connection.h"

namespace CORE {
namespace {

constexpr uint32_t kCapacity = shareConnection::kCapacity;

/// The fields of a `ShareHeader`, for the half that is read and then for the one that is written.
struct Headers {
    struct {
        uint32_t clientPid, capacity, flags, length;
    } own, peer;
};

/// The server's end of a new connection, whose client has written `headers` and set both events.
Ref<shareConnection> connectionWith(const Headers& headers) {
    auto connection = makeRef<shareConnection>("mutated_", /*isServer=*/true, /*global=*/false);
    connection->writeClientPid(GetCurrentProcessId());
    connection->meetPeer(GetCurrentProcessId());
    std::memcpy(static_cast<void*>(&connection->own().header()), &headers.own, sizeof(ShareHeader));
    std::memcpy(static_cast<void*>(&connection->peer().header()), &headers.peer, sizeof(ShareHeader));
    SetEvent(connection->own().dataEvent());
    SetEvent(connection->peer().freeEvent());
    return connection;
}

using MutatedHeaderTest = support::FrameworkTest;

TEST_F(MutatedHeaderTest, NoBoundIsTakenFromAHeader) {
    const Headers sound{.own = {GetCurrentProcessId(), kCapacity, 0, kCapacity},
                        .peer = {GetCurrentProcessId(), kCapacity, kSharePartialReads, 0}};
    const Bytes fullBlock(kCapacity, 7);
    Bytes buffer(kCapacity + 1);
    support::LogCapture log;
    size_t taken = 0, refused = 0;

    support::forEachMutation(byteView(&sound, sizeof sound), [&](ByteView damaged) {
        Headers headers = sound;
        std::memcpy(&headers, damaged.data(), std::min(damaged.size(), sizeof headers));
        const bool open = ((headers.own.flags | headers.peer.flags) & kShareClosed) == 0;
        const bool readable = open && headers.own.length <= kCapacity;
        ++(readable ? taken : refused);

        const Ref<shareConnection> connection = connectionWith(headers);
        EXPECT_EQ(connection->send(fullBlock, 0), open && headers.peer.clientPid != 0);
        EXPECT_FALSE(connection->send(buffer, 0));

        MsgBinary block;
        uint32_t flags = 0;
        EXPECT_EQ(connection->recv(block, flags, 0), readable);
        EXPECT_EQ(block.size, readable ? headers.own.length : 0);
        EXPECT_EQ(connection->isClosed(), !readable);

        connection->own().header().length = headers.own.length;
        SetEvent(connection->own().dataEvent());
        EXPECT_FALSE(connection->recvEx(buffer, 0)) << "more than a half holds came out of one block";
        log.clear();
    });
    EXPECT_GT(std::min(taken, refused), 0u);
}

}  // namespace
}  // namespace CORE
