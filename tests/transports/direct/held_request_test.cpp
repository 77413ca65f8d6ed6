// This process is the node manager, and cannot make the direct channel between two of its clients. The request that it
// held for that channel then goes the usual way.
#include <gmock/gmock.h>
#include <relaymesh/message_filter.h>
#include <relaymesh/ref.h>

#include "libs/common/runtime/thread_name.h"
#include "libs/common/scope_exit.h"
#include "tests/support/direct_sections.h"
#include "tests/support/keeping_worker.h"
#include "tests/support/node_manager.h"
#include "wine/stand_in.h"

RMX_REPLACE(CreateFileMappingA, support::createFileMappingUnlessDirect);

namespace CORE {
namespace {

using namespace support;

/// Announces "Keeper", which keeps every "Hang" until it is aborted and tells anyone else how many it has.
TEST_ROLE(keeper) {
    RunningFramework framework{{.flags = kStartSessionSide, .ready = false}};
    addKeepingWorker(L"Keeper");
    Relaymesh::Ready();
    hearParent();
    return 0;
}

/// Sends a "Hang" to the keeper over its channel to the node manager, and cancels it when told to; the answer of
/// "Probe" that it asks next tells that the node manager has taken the cancel, which comes by the same channel.
TEST_ROLE(canceller) {
    const RunningFramework framework{{.flags = kStartSessionSide}};
    const Channel channel = awaitSessionChannel();
    const Pending request{L"Keeper", L"Hang", {}, {.channel = channel.get()}};
    tellParent("sent");
    hearParent();
    request.cancel();
    const bool cancelled = request.answer().result == respType::Cancelled;
    const bool probed = ask(L"Probe", L"Test", {}, {.channel = channel.get()}).result == respType::Ok;
    tellParent(cancelled && probed ? "probed" : "failed");
    hearParent();
    return 0;
}

/// Stops the run that passes held requests on at the filters of the first "Hang" that it sends, until `released`.
class RunStop final : public MessageFilter {
public:
    RunStop() : MessageFilter{L"*", L"Hang", Normal, /*routed=*/true} {}

    void onRequest(wstr& /*target*/, wstr& /*hint*/, PropertyBag& /*bag*/, MsgBinary* /*attachment*/,
                   MessageChannel*& /*arrival*/, bool /*wantsResponse*/, msgtype /*direction*/) override {
        if (currentThreadName() != "DSMC create" || stopped.isSet()) return;
        run.reset(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        stopped.set();
        EXPECT_TRUE(released.wait());
    }

    UniqueHandle run;  ///< Signalled once the run has ended.
    Signal stopped;
    Signal released;
};

// The cancel comes while the request has left the record but has no way back yet: only its watch sees the cancel.
TEST(HeldRequestTest, ACancelWhileTheRequestIsSentOnAfterAFailedChannelReachesTheWorker) {
    g_refuseDirectSections = true;
    const ScopeExit sections{[] { g_refuseDirectSections = false; }};
    const RunningFramework framework{{.flags = kStartNodeManager}};
    addWorker(L"Probe", echo);
    const auto keeper = ChildProcess::role("keeper");
    const auto kept = [] { return ask(L"Keeper", L"Count").bag.getInt(L"kept", -1); };
    ASSERT_TRUE(eventually([&] { return kept() == 0; }));

    const Ref<RunStop> stop = makeRef<RunStop>();
    const ScopeExit release{[&] { stop->released.set(); }};
    auto sender = ChildProcess::role("canceller");
    ASSERT_TRUE(sender.waitForLine("sent"));
    ASSERT_TRUE(stop->stopped.wait()) << "the request was not held";
    EXPECT_EQ(sender.ask("cancel"), "probed");
    stop->released.set();
    ASSERT_EQ(WaitForSingleObject(stop->run.get(), kDeadlineMs), WAIT_OBJECT_0);

    EXPECT_TRUE(eventually([&] { return kept() == 0; })) << "the worker still holds the cancelled request";
}

}  // namespace
}  // namespace CORE
