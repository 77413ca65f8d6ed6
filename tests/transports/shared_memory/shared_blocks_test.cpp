// The node manager in another process answers while this process's reader is held, so that its answers wait for the
// channel one behind another.
#include <gmock/gmock.h>

#include <relaymesh/coreexception.h>

#include <mutex>

#include "libs/common/scope_exit.h"
#include "tests/support/node_manager.h"
#include "tests/support/reader_stop.h"
#include "tests/support/unguarded_real.h"
#include "tests/support/wire.h"

namespace {

using CORE::shareConnection;
using CORE::ShareHeader;

/// Hold the reader of one channel at the first block that it is woken for, and count the blocks after: one for each
/// test, since a stop stays released.
support::ReaderStop g_watch;
support::ReaderStop g_wholeWatch;

/// While it is on, the client halves of the connections that this process opens are read as by a peer that takes each
/// block whole: their partial-reads bit is taken off again before the writer learns that a block has been consumed.
/// It keeps every block that comes, as the reader found it.
class WholeBlockReader {
public:
    struct Half {
        std::string baseName;
        CORE::Ref<CORE::coreshared> section;
        HANDLE dataEvent = nullptr;
        HANDLE freeEvent = nullptr;
        std::vector<std::string> blocks;

        ShareHeader& header() const {
            return *reinterpret_cast<ShareHeader*>(static_cast<uint8_t*>(section->address()) +
                                                   shareConnection::kHalfSize);
        }
    };

    void noteEvent(HANDLE event, const char* name) {
        if (!on || !event || !name) return;
        const std::string_view text{name};
        for (const bool isData : {true, false}) {
            const std::string_view suffix = isData ? kDataSuffix : kFreeSuffix;
            if (!text.ends_with(suffix)) continue;
            const std::string baseName{text.substr(0, text.size() - suffix.size())};
            const std::scoped_lock lock{lock_};
            if (Half* const half = halfOf(baseName)) (isData ? half->dataEvent : half->freeEvent) = event;
        }
    }

    void beforeSet(HANDLE event) {
        if (!on) return;
        const std::scoped_lock lock{lock_};
        for (const Half& half : halves_) {
            if (half.freeEvent == event) half.header().flags &= ~CORE::kSharePartialReads;
        }
    }

    /// A reader has woken: it finds the block unchanged until it gives the half back.
    void afterWait(DWORD result, DWORD count, const HANDLE* handles) {
        if (!on || result >= WAIT_OBJECT_0 + count) return;
        const std::scoped_lock lock{lock_};
        for (Half& half : halves_) {
            const uint32_t length = half.header().length;
            if (length == 0 || length > shareConnection::kCapacity || !half.dataEvent ||
                !sameObject(handles[result - WAIT_OBJECT_0], half.dataEvent)) {
                continue;
            }
            const auto* data = reinterpret_cast<const char*>(&half.header() + 1);
            half.blocks.emplace_back(data, length);
        }
    }

    std::vector<Half> takeHalves() {
        const std::scoped_lock lock{lock_};
        on = false;
        return std::exchange(halves_, {});
    }

    std::atomic<bool> on;

private:
    static constexpr std::string_view kDataSuffix = "client_eventStart";
    static constexpr std::string_view kFreeSuffix = "client_eventStop";

    static bool sameObject(HANDLE a, HANDLE b) {
        static const auto compare = reinterpret_cast<BOOL(WINAPI*)(HANDLE, HANDLE)>(
            standin::exportOf(L"kernelbase.dll", "CompareObjectHandles"));
        return a == b || compare(a, b);
    }

    /// The section exists before the events of its halves: the client opens it first. Null for an event of that name
    /// that belongs to no section.
    Half* halfOf(const std::string& baseName) {
        for (Half& half : halves_) {
            if (half.baseName == baseName) return &half;
        }
        try {
            const CORE::mstr sectionName = CORE::mstr{baseName.c_str()} + "shared";
            return &halves_.emplace_back(
                Half{.baseName = baseName,
                     .section = CORE::mapSection(sectionName, shareConnection::kSectionSize, /*open=*/true,
                                                 /*global=*/false, nullptr)});
        } catch (const CORE::coreException&) {
            return nullptr;
        }
    }

    std::mutex lock_;
    std::vector<Half> halves_;
};

WholeBlockReader g_wholeBlocks;

DWORD WINAPI waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs) {
    const DWORD result = RMX_REAL(L"kernel32.dll", WaitForMultipleObjects)(count, handles, all, timeoutMs);
    g_wholeBlocks.afterWait(result, count, handles);
    g_watch.afterWait(result, count, handles);
    g_wholeWatch.afterWait(result, count, handles);
    return result;
}

constinit std::atomic<decltype(&CreateEventA)> g_createEventA{};
constinit std::atomic<decltype(&SetEvent)> g_setEvent{};

HANDLE WINAPI createEventA(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const char* name) {
    const HANDLE event =
        support::unguardedReal(g_createEventA, "CreateEventA")(attributes, manualReset, initialState, name);
    const DWORD error = GetLastError();
    g_wholeBlocks.noteEvent(event, name);
    SetLastError(error);
    return event;
}

BOOL WINAPI setEvent(HANDLE event) {
    g_wholeBlocks.beforeSet(event);
    return support::unguardedReal(g_setEvent, "SetEvent")(event);
}

}  // namespace

RMX_REPLACE(WaitForMultipleObjects, waitForMultipleObjects);
RMX_REPLACE(CreateEventA, createEventA);
RMX_REPLACE(SetEvent, setEvent);

namespace CORE {
namespace {

using namespace support;

/// What one request brings.
struct Asked {
    PropertyBag bag;
    std::vector<uint8_t> attachment;
};

/// The node manager's echoes of `asked`, sent over `channel`. `stop` holds this process's reader at the first block
/// of the first answer, and lets it go once the others wait in the node manager's queue for the channel behind it.
std::vector<Answer> answersThatWaited(const NodeManager& nodeManager, const Channel& channel, ReaderStop& stop,
                                      const std::vector<Asked>& asked) {
    const Channel tcp = closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr,
                                                      nullptr, nullptr, nodeManager.port()));
    const auto waitingInNodeManager = [&] {
        return ask(L"System", L"Diag", {}, {.channel = tcp.get()}).bag.getInt64(L"SharedQueueCount");
    };

    stop.channel = static_cast<SharedMemChannel*>(channel.get());
    stop.armed = true;
    const ScopeExit release{[&] { stop.release(); }};
    std::vector<std::unique_ptr<Pending>> requests;
    for (const Asked& request : asked) {
        requests.push_back(std::make_unique<Pending>(
            kNodeEcho, L"Hi", request.bag, SendOptions{.channel = channel.get(), .attachment = request.attachment}));
        // The first answer comes alone, and stays unread in its block; asked together, the answers would share one.
        if (requests.size() == 1) EXPECT_TRUE(stop.stopped.wait());
    }
    // The second answer waits for room, with the others queued behind it.
    EXPECT_TRUE(eventually([&] { return waitingInNodeManager() >= static_cast<int64_t>(asked.size()) - 2; }));
    stop.wakes = 0;
    stop.released.set();

    std::vector<Answer> answers;
    for (const auto& request : requests) answers.push_back(request->answer());
    return answers;
}

TEST(SharedBlocks, AnswersThatWaitForTheSameChannelShareItsBlocks) {
    constexpr int kAnswers = 20;
    const NodeManager nodeManager;
    const RunningFramework framework{{.flags = kStartSessionSide}};
    const Channel channel = connectToNodeManager();
    ASSERT_TRUE(channel);
    std::vector<Asked> asked(kAnswers);
    for (int i = 0; i < kAnswers; ++i) asked[i].bag.setInt(L"n", i);

    const std::vector<Answer> answers = answersThatWaited(nodeManager, channel, g_watch, asked);
    for (int i = 0; i < kAnswers; ++i) {
        EXPECT_EQ(answers[i].result, respType::Ok);
        EXPECT_EQ(answers[i].bag.getInt(L"n", -1), i);
    }
    EXPECT_LT(g_watch.wakes, kAnswers / 2) << "the answers that waited together came in blocks of their own";
}

/// Why the blocks do not each hold a packet word alone or a piece of one packet's body, or nothing when they do.
std::optional<std::string> packetCrossing(const std::vector<std::string>& blocks) {
    constexpr size_t kWordSize = 4;
    constexpr uint32_t kControlWords = 4;
    constexpr uint32_t kSizeBits = 0x1FFFFF;
    size_t bodyLeft = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const size_t size = blocks[i].size();
        const std::string where = "block " + std::to_string(i) + " of " + std::to_string(blocks.size()) + ", " +
                                  std::to_string(size) + " bytes: ";
        if (bodyLeft == 0) {
            if (size != kWordSize) return where + "a packet word was due alone";
            const uint32_t word = wire::bigEndianAt(blocks[i], 0);
            bodyLeft = word <= kControlWords ? 0 : (word & kSizeBits) - kWordSize;
        } else if (size > bodyLeft) {
            return where + "only " + std::to_string(bodyLeft) + " were left of the packet";
        } else {
            bodyLeft -= size;
        }
    }
    if (bodyLeft != 0) return "the last packet lacks " + std::to_string(bodyLeft) + " bytes";
    return std::nullopt;
}

// A peer that never sets the partial-reads bit reads each block as one piece of the stream: a packet word, or a part of
// one packet. The answers that wait for it must not share blocks, as they do towards a reader that sets it.
TEST(SharedBlocks, AReaderThatTakesBlocksWholeGetsEachPacketInBlocksOfItsOwn) {
    constexpr int kAnswers = 20;
    constexpr size_t kSizeStep = 3'001;
    const NodeManager nodeManager;
    const RunningFramework framework;
    g_wholeBlocks.on = true;
    const ScopeExit off{[] { g_wholeBlocks.takeHalves(); }};
    const Channel channel = connectToNodeManager();
    ASSERT_TRUE(channel);
    // Bodies of one block, of two, and ends of packets all over a block.
    std::vector<Asked> asked(kAnswers);
    for (int i = 0; i < kAnswers; ++i) asked[i].attachment.resize(i * kSizeStep, 'a');

    const std::vector<Answer> answers = answersThatWaited(nodeManager, channel, g_wholeWatch, asked);
    for (int i = 0; i < kAnswers; ++i) {
        EXPECT_EQ(answers[i].result, respType::Ok);
        EXPECT_EQ(answers[i].attachment.size(), i * kSizeStep);
    }
    const std::vector<WholeBlockReader::Half> halves = g_wholeBlocks.takeHalves();
    ASSERT_EQ(halves.size(), 1u);
    EXPECT_GT(halves[0].blocks.size(), size_t{2 * kAnswers}) << "a word and a body for each answer";
    EXPECT_EQ(packetCrossing(halves[0].blocks), std::nullopt);
}

}  // namespace
}  // namespace CORE
