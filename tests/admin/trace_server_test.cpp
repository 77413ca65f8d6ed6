// Watching another process's log through its "TraceServer" queue.
#include <relaymesh/log.h>

#include <mutex>

#include "tests/admin/peer.h"

namespace CORE {
namespace {

using namespace support;

/// An open "Listen" request and the lines that it has been sent.
class Listener {
public:
    Listener(const Channel& channel, SysMessageType lowest, const wchar_t* queue = L"TraceServer") {
        mesh().SendAsyncMsg(queue, L"Listen", bagOf({{L"MessageType", wstr{int{lowest}}}}), onEnd, onLine, this,
                            channel.get(), nullptr, true, &id_);
        // The queue is serial, so it has dealt with the "Listen" by then.
        EXPECT_EQ(reach(channel, queue, L"Version"), respType::Ok);
    }

    ~Listener() {
        cancel();
        EXPECT_TRUE(ended.wait());
    }

    void cancel() const { mesh().CancelMsg(id_); }

    size_t count(std::wstring_view text = {}) {
        const std::lock_guard held{lock_};
        return std::ranges::count_if(lines_, [&](const std::wstring& line) { return line.find(text) != line.npos; });
    }

    bool hears(std::wstring_view text) {
        return eventually([&] { return count(text) > 0; });
    }

    std::atomic<respType> result{respType::Timeout};
    Signal ended;

private:
    static void onLine(void* context, wstr&, PropertyBag& fragment, MsgBinary*) {
        auto& self = *static_cast<Listener*>(context);
        const std::lock_guard held{self.lock_};
        self.lines_.emplace_back(fragment.get(L"Text").view());
    }

    static void onEnd(void* context, wstr&, respType result, PropertyBag&, MsgBinary*) {
        static_cast<Listener*>(context)->result = result;
        static_cast<Listener*>(context)->ended.set();
    }

    const wstr id_ = MessageHandler::GenerateId();
    std::mutex lock_;
    std::vector<std::wstring> lines_;
};

PeerOptions withOwnLog(PeerOptions options) {
    options.captureLog = false;
    return options;
}

class TraceServerTest : public AdminTest {
protected:
    TraceServerTest() : AdminTest{withOwnLog(nodeManagerOptions())} {}

    static void log(Peer& peer, SysMessageType level, const wchar_t* text) {
        peer.asks(L"Control", L"Log", {{L"level", wstr{int{level}}}, {L"text", text}});
    }
};

TEST_F(TraceServerTest, EachListenerGetsTheLinesOfItsLevelsUntilItStops) {
    const Channel other = connectByTcp();
    Listener everything{channel, kTrace}, warnings{other, kWarn};
    log(node, kTrace, L"a detail");
    log(node, kWarn, L"a warning");
    ASSERT_TRUE(everything.hears(L"a warning") && warnings.hears(L"a warning"));
    EXPECT_EQ(everything.count(L"a detail"), 1u);
    EXPECT_EQ(warnings.count(), 1u);

    EXPECT_EQ(reach(channel, L"TraceServer", L"StopListen"), respType::Ok);
    ASSERT_TRUE(everything.ended.wait());
    EXPECT_EQ(everything.result, respType::Ok);
    EXPECT_EQ(reach(channel, L"TraceServer", L"StopListen"), respType::Ok);

    for (const wchar_t* text : {L"", L"pushed"})
        EXPECT_THAT(node.asks(L"TraceServer", L"trace", {{L"Level", L"4"}, {L"Text", text}}), IsOk());
    EXPECT_TRUE(warnings.hears(L"pushed"));
    EXPECT_EQ(warnings.count(), 2u);
}

TEST_F(TraceServerTest, SendingALineDoesNotBreedAnother) {
    Listener overMemory{channel, kTrace};
    const Channel other = connectByTcp();
    Listener overTcp{other, kTrace};
    const auto linesUpTo = [&](const wchar_t* mark) {
        log(node, kInfo, mark);
        EXPECT_TRUE(overMemory.hears(mark) && overTcp.hears(mark));
        return overTcp.count();
    };
    linesUpTo(L"settled");
    const size_t before = linesUpTo(L"first mark");
    EXPECT_EQ(linesUpTo(L"second mark"), before + 1);
}

TEST_F(TraceServerTest, AProcessThatLostItsListenerPassesItsLinesToTheNodeManagers) {
    Peer service{withOwnLog({})};
    Listener atNode{channel, kInfo};
    {
        Listener atService{channel, kInfo, L"[service\\1]TraceServer"};
        log(service, kInfo, L"kept here");
        EXPECT_TRUE(atService.hears(L"kept here"));
    }
    EXPECT_TRUE(eventually([&] {
        log(service, kInfo, L"passed on");
        return atNode.count(L"passed on") > 0;
    }));
    EXPECT_EQ(atNode.count(L"kept here"), 0u);

    const UniqueHandle active{OpenEventW(SYNCHRONIZE, FALSE, L"Global\\Relaymesh_TraceServer_Active")};
    EXPECT_EQ(WaitForSingleObject(active.get(), 0), WAIT_OBJECT_0);
    atNode.cancel();
    EXPECT_TRUE(eventually([&] { return WaitForSingleObject(active.get(), 0) == WAIT_TIMEOUT; }));
}

TEST_F(TraceServerTest, DescribesItselfAndStopsWithAListenerAttached) {
    EXPECT_EQ(node.asks(L"TraceServer", L"Version").bag, bagOf({{L"TraceVersion", L"2"}}));
    EXPECT_THAT(namesIn(node.asks(L"TraceServer", L"Definition").bag.getBag(L"Operations")),
                testing::ElementsAre(L"Listen", L"StopListen", L"Version"));
    EXPECT_THAT(node.asks(L"TraceServer", L"Other"), IsRefused());

    Listener listener{channel, kTrace};
    EXPECT_TRUE(node.stop());
    EXPECT_TRUE(listener.ended.wait());
    EXPECT_EQ(listener.result, respType::ShuttingDown);
}

}  // namespace
}  // namespace CORE
