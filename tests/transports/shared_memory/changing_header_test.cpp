// The other process may write a header field between any two reads of it. So each operation reads a field once, and
// what it checks is what it uses.
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include <relaymesh/coreexception.h>

#include "tests/support/framework.h"
#include "transports/shared_memory/share_connection.h"

namespace CORE {
namespace {

constexpr uint32_t kCapacity = shareConnection::kCapacity;
constexpr DWORD kTrapFlag = 0x100;

/// A peer at its worst: before every read of one field, it stores the next of its values there. The field's page is
/// kept a guard page; each access to it stops once, and one instruction later the page is guarded again.
class ChangingField {
public:
    ChangingField(std::atomic<uint32_t>& field, std::vector<uint32_t> values)
        : field_{field}, values_{std::move(values)}, handler_{AddVectoredExceptionHandler(1, onException)} {
        active_ = this;
        guard();
    }

    ~ChangingField() {
        DWORD old = 0;
        VirtualProtect(page(), 1, PAGE_READWRITE, &old);
        RemoveVectoredExceptionHandler(handler_);
        active_ = nullptr;
    }

    size_t reads() const { return reads_; }

private:
    void* page() const { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&field_) & ~uintptr_t{4095}); }

    void guard() {
        DWORD old = 0;
        VirtualProtect(page(), 1, PAGE_READWRITE | PAGE_GUARD, &old);
    }

    /// The system has taken the guard off the page for the access that it reports.
    void onAccess(const EXCEPTION_RECORD& record) {
        const auto address = static_cast<uintptr_t>(record.ExceptionInformation[1]);
        const auto field = reinterpret_cast<uintptr_t>(&field_);
        const bool isRead = record.ExceptionInformation[0] == 0;
        if (isRead && address >= field && address < field + sizeof(uint32_t)) {
            field_.store(values_[reads_++ % values_.size()], std::memory_order_relaxed);
        }
    }

    static LONG CALLBACK onException(EXCEPTION_POINTERS* pointers) {
        ChangingField* const self = active_;
        const DWORD code = pointers->ExceptionRecord->ExceptionCode;
        if (!self || (code != STATUS_GUARD_PAGE_VIOLATION && code != STATUS_SINGLE_STEP)) {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        if (code == STATUS_GUARD_PAGE_VIOLATION) {
            self->onAccess(*pointers->ExceptionRecord);
            pointers->ContextRecord->EFlags |= kTrapFlag;
        } else {
            pointers->ContextRecord->EFlags &= ~kTrapFlag;
            self->guard();
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }

    static inline ChangingField* active_ = nullptr;

    std::atomic<uint32_t>& field_;
    const std::vector<uint32_t> values_;
    const PVOID handler_;
    size_t reads_ = 0;
};

/// The server's end of a new connection whose client has published a block of `length` bytes.
Ref<shareConnection> connectionWithBlock(uint32_t length) {
    auto connection = makeRef<shareConnection>("changing_", /*isServer=*/true, /*global=*/false);
    connection->writeClientPid(GetCurrentProcessId());
    connection->meetPeer(GetCurrentProcessId());
    connection->own().header().length = length;
    SetEvent(connection->own().dataEvent());
    return connection;
}

/// The flags that recv() tells with one block; nothing when it takes none.
std::optional<uint32_t> receivedFlags(shareConnection& link) {
    MsgBinary block;
    uint32_t flags = 0;
    return link.recv(block, flags, 0) ? std::optional{flags} : std::nullopt;
}

using ChangingHeaderTest = support::FrameworkTest;

/// What the peer writes is sound, then claims more than a half holds, and so on; whichever a reader takes, it keeps.
TEST_F(ChangingHeaderTest, AReaderKeepsTheLengthThatItChecked) {
    const std::vector<uint32_t> lengths{100, kCapacity + 1, 0xFFFFFFF0};
    const struct {
        const char* operation;
        std::function<size_t(shareConnection&)> read;  ///< the bytes taken
    } kReads[] = {
        {"currentBlock", [](shareConnection& link) { return link.currentBlock().value_or(ByteView{}).size(); }},
        {"recv",
         [](shareConnection& link) {
             MsgBinary block;
             uint32_t flags = 0;
             return link.recv(block, flags, 0) ? block.size : 0;
         }},
        {"recvEx",
         [](shareConnection& link) {
             Bytes buffer(100);
             return link.recvEx(buffer, 0) ? buffer.size() : 0;
         }},
    };
    for (const auto& [operation, read] : kReads) {
        const Ref<shareConnection> connection = connectionWithBlock(0);
        size_t taken = 0, reads = 0;
        {
            const ChangingField peer{connection->own().header().length, lengths};
            taken = read(*connection);
            reads = peer.reads();
        }
        EXPECT_EQ(reads, 1u) << operation;
        EXPECT_EQ(taken, 100u) << operation;
        EXPECT_FALSE(connection->isClosed()) << operation;
    }
}

/// Each operation must go as the first value says. Where the operation also writes the field, the read that belongs
/// to that write is not counted against it.
TEST_F(ChangingHeaderTest, EveryOtherFieldIsTakenAsFirstRead) {
    const uint32_t self = GetCurrentProcessId();
    const struct {
        const char* operation;
        std::atomic<uint32_t>& (*field)(shareConnection&);
        std::vector<uint32_t> values;
        std::function<bool(shareConnection&)> run;  ///< whether it went as the first value says
        std::optional<size_t> reads;
    } kCases[] = {
        {"openPeer reads the client",
         [](shareConnection& link) -> auto& { return link.own().header().clientPid; },
         {self, 0},
         [](shareConnection& link) {
             link.own().openPeer();
             return link.own().peerProcess() != nullptr;
         },
         1},
        {"recv tells the flags that it checked",
         [](shareConnection& link) -> auto& { return link.own().header().flags; },
         {kShareAccepted, kShareClosed},
         [](shareConnection& link) { return receivedFlags(link) == kShareAccepted; },
         std::nullopt},
        {"recv refuses the closed flag that it read",
         [](shareConnection& link) -> auto& { return link.own().header().flags; },
         {kShareClosed, kShareAccepted},
         [](shareConnection& link) { return !receivedFlags(link); },
         std::nullopt},
    };
    for (const auto& [operation, field, values, run, expectedReads] : kCases) {
        const Ref<shareConnection> connection = connectionWithBlock(0);
        bool asFirst = false;
        size_t reads = 0;
        {
            const ChangingField peer{field(*connection), values};
            try {
                asFirst = run(*connection);
            } catch (const coreException&) {
                asFirst = false;
            }
            reads = peer.reads();
        }
        if (expectedReads) EXPECT_EQ(reads, *expectedReads) << operation;
        EXPECT_TRUE(asFirst) << operation;
    }
}

}  // namespace
}  // namespace CORE
