// Workers of other processes, as their node manager sees them, and waiting for one.
#include "tests/admin/peer.h"
#include "wine/sspi/accounts.h"

namespace CORE {
namespace {

using namespace support;

class RemoteWorkersTest : public AdminTest {
protected:
    /// The channel of a local user who is no administrator. Over TCP, so that no direct channel takes its requests past
    /// the node manager.
    Channel connectAsUser() const {
        standin::addAccount(L"CORP", L"alice", L"secret", standin::Rights::User);
        return closing(mesh().ConnectChannel(channelTypes::socket, L"alice", L"secret", L"127.0.0.1", L"CORP", nullptr,
                                             nullptr, nodeOptions.port));
    }

    /// Returns when the node manager has begun a wait for "Late", and has let go of the thread that began it.
    Pending postWhenInstalled(const wchar_t* hint, const Channel& over) const {
        PropertyBag request = bagOf({{L"QueueName", L"Late"}, {L"QueueHint", hint}, {L"Timeout", L"-1"}});
        request.addBag(L"MessageBody", bagOf({{L"text", L"!"}}), true);
        const Pending pending{L"System", L"WaitForServerAndPostMsg", request, {.channel = over.get()}};
        EXPECT_THAT(system(L"IsWorkerInstalled", {{L"QueueName", L"Late"}, {L"Timeout", L"100"}}, over), IsRefused());
        return pending;
    }
};

TEST_F(RemoteWorkersTest, IsAddedListedQueriedPausedResumedAndRemoved) {
    Peer service;
    service.add("Chat", kWorkerAnnounced | kWorkerSerial);
    ASSERT_TRUE(comes(L"Chat"));
    const wstr pid{service.process.pid()};
    EXPECT_TRUE(system(L"List").bag.get(L"Chat").wildMatch(wstr{L"* (remote exe=service, pid="} + pid + L")", true));
    PropertyBag queried = system(L"QueryWorker", {{L"QueueName", L"chat"}}).bag;
    queried.remove(L"UserDomainName");
    EXPECT_EQ(queried, bagOf({{L"remote", L"true"}, {L"pid", pid}, {L"exe", L"service"}, {L"flags", L"0"}}));
    EXPECT_EQ(reach(channel, L"Chat"), respType::Ok);

    const Items chat = {{L"QueueName", L"Chat"}};
    EXPECT_THAT(service.asks(L"[]System", L"PauseWorker", chat), IsOk());
    EXPECT_THAT(service.asks(L"[]System", L"PauseWorker", chat), IsOk());
    ASSERT_TRUE(service.notes("Chat paused"));
    EXPECT_EQ(reach(channel, L"Chat"), respType::QueuePaused);
    EXPECT_THAT(system(L"IsWorkerInstalled", chat), IsRefused());
    const Pending running = systemLater(L"IsWorkerInstalled", bagOf({{L"QueueName", L"Chat"}, {L"Timeout", L"-1"}}));
    EXPECT_THAT(service.asks(L"[]System", L"ResumeWorker", chat), IsOk());
    EXPECT_THAT(running.answer(), IsOk());
    EXPECT_TRUE(service.notes("Chat got Test;Chat paused;Chat resumed"));

    EXPECT_THAT(service.asks(L"[]System", L"RemoveWorker", {{L"Name", L"Chat"}}), IsOk());
    EXPECT_EQ(reach(connect(), L"Chat"), respType::NoQueueHandler);
}

TEST_F(RemoteWorkersTest, IsBackAfterARestartOfTheNodeManagerAndGoesWithItsProcess) {
    Peer service;
    service.add("Chat", kWorkerPerSession);
    service.add("Mail");
    ASSERT_TRUE(comes(L"Chat1"));

    node.process.kill();
    node = Peer{nodeOptions};
    channel = connect();
    ASSERT_TRUE(comes(L"Chat1") && comes(L"Mail"));
    service.remove("Mail");
    EXPECT_TRUE(goes(L"Mail"));
    EXPECT_EQ(reach(channel, L"Chat1"), respType::Ok);

    service.process.kill();
    EXPECT_TRUE(goes(L"Chat1"));
}

TEST_F(RemoteWorkersTest, SaysWhatIsWrongWithARequest) {
    const struct {
        const wchar_t *operation, *key, *value, *error;
    } cases[] = {
        {L"AddWorker", L"Name", L" \t", L"Missing Name property"},
        {L"AddWorker", L"Name", L" control ", L"Worker already exist"},
        {L"RemoveWorker", L"Name", L"", L"Missing Name property"},
        {L"RemoveWorker", L"Name", L"Nobody", L"Worker not found"},
        {L"PauseWorker", L"QueueName", L"", L"QueueName is mandatory"},
        {L"ResumeWorker", L"QueueName", L"Nobody", L"Worker not found"},
        {L"PauseWorker", L"QueueName", L"system", L"Cannot pause/resume the System queue"},
        {L"QueryWorker", L"QueueName", L"", L"Missing QueueName property"},
        {L"QueryWorker", L"QueueName", L"Control1", L"Worker not installed"},
        {L"IsWorkerInstalled", L"QueueName", L"", L"Missing QueueName property"},
        {L"WaitForServerAndPostMsg", L"QueueName", L"Nobody", L""},
        {L"WorkerOperationWhiteList", L"WorkerName", L"Control", L""},
    };
    for (const auto& [operation, key, value, error] : cases)
        EXPECT_THAT(system(operation, {{key, value}}), FailsWith(error)) << operation;
}

TEST_F(RemoteWorkersTest, OnlyItsOwnerChangesOrReplacesAWorker) {
    Peer service;
    service.add("Chat");
    ASSERT_TRUE(comes(L"Chat"));
    for (const wchar_t* queue : {L"Chat", L"Control"}) {
        EXPECT_THAT(system(L"RemoveWorker", {{L"Name", queue}}), IsRefused());
        EXPECT_THAT(system(L"PauseWorker", {{L"QueueName", queue}}), IsRefused());
        EXPECT_THAT(system(L"AddWorker", {{L"Name", queue}, {L"Flags", L"0x400"}}), FailsWith(L"Worker already exist"));
    }
    EXPECT_TRUE(node.logs("queue owner pid " + std::to_string(service.process.pid()) + " does not match"));

    EXPECT_THAT(service.asks(L"[]System", L"AddWorker", {{L"Name", L"Chat"}, {L"Flags", L"0x60F"}}), IsOk());
    EXPECT_EQ(system(L"QueryWorker", {{L"QueueName", L"Chat"}}).bag.getInt(L"flags"), 0x600);

    registry.set(L"DeveloperMachine", L"true");
    EXPECT_THAT(system(L"PauseWorker", {{L"QueueName", L"Chat"}}), IsOk());
    EXPECT_THAT(system(L"RemoveWorker", {{L"Name", L"Chat"}}), IsRefused());
}

TEST_F(RemoteWorkersTest, NoProcessLosesItsSystemQueueToAPeer) {
    const Peer clientServer{{.program = L"client", .flags = kStartClientServer}};
    const Channel unguarded = closing(mesh().ConnectChannel(channelTypes::sharedMemoryClient));
    ASSERT_TRUE(unguarded);
    EXPECT_THAT(system(L"RemoveWorker", {{L"Name", L"SYSTEM"}}, unguarded), IsRefused());
    EXPECT_THAT(system(L"AddWorker", {{L"Name", L"System"}, {L"Flags", L"0x400"}}, unguarded),
                FailsWith(L"Worker already exist"));
    EXPECT_THAT(system(L"RemoveWorker", {{L"Name", L"Control"}}, unguarded), IsOk());
}

TEST_F(RemoteWorkersTest, AWhiteListComesOnlyWithItsWorker) {
    addWorker(L"Mine", echo);
    const Channel user = connectAsUser();
    PropertyBag add = bagOf({{L"Name", L"Mine"}});
    add.addBag(L"WhiteList", bagOf({{L"Read", L""}}), true);
    ASSERT_THAT(system(L"AddWorker", add), IsOk());

    for (const wchar_t* taken : {L"Mine", L"Control"}) {
        EXPECT_THAT(system(L"AddWorker", {{L"Name", taken}, {L"Flags", L"0x200"}}, user),
                    FailsWith(L"Worker already exist"));
        EXPECT_EQ(reach(user, taken, L"Write"), respType::NotAuthorized);
    }
    EXPECT_EQ(reach(user, L"Mine", L"Read"), respType::Ok);

    PropertyBag change = bagOf({{L"WorkerName", L"Mine"}});
    change.addBag(L"OperationList", bagOf({{L"Write", L""}}), true);
    EXPECT_THAT(system(L"WorkerOperationWhiteList", change, connect()), IsRefused());
    EXPECT_THAT(system(L"WorkerOperationWhiteList", change), IsOk());
    EXPECT_EQ(reach(user, L"Mine", L"Write"), respType::Ok);
    EXPECT_EQ(reach(user, L"Mine", L"Read"), respType::NotAuthorized);
}

TEST_F(RemoteWorkersTest, ListShowsAWorkerToThoseWhoCanSeeIt) {
    const Channel distant = connectFromAfar();
    const auto seenBy = [&] {
        return std::vector{node.asks(L"System", L"List").bag.contains(L"Control"),
                           system(L"List").bag.contains(L"Control"),
                           system(L"List", Items{}, distant).bag.contains(L"Control")};
    };
    for (const int whom : {WorkItem::Everyone, WorkItem::ThisMachine, WorkItem::ThisProcess, WorkItem::Hidden}) {
        ASSERT_THAT(node.asks(L"Control", L"Visible", {{L"whom", wstr{whom}}}), IsOk());
        EXPECT_THAT(seenBy(), testing::ElementsAre(whom >= 1, whom >= 2, whom >= 3));
    }
    node.add("Polled", kWorkerPolled);
    const PropertyBag list = system(L"List").bag;
    EXPECT_TRUE(list.get(L"Polled").wildMatch(L"* (polled)", true));
    EXPECT_EQ(list.get(L"System"), L"The Builtin Relaymesh Administration Queue (pooled)");
    EXPECT_EQ(list.get(L"TraceServer"), L"Provides external trace listening support (serial)");
}

TEST_F(RemoteWorkersTest, OnlyAnAdministratorLearnsWhoseProcessHasAWorker) {
    standin::addAccount(L"CORP", L"root", L"secret", standin::Rights::Administrator);
    const Channel administrator =
        closing(mesh().ConnectChannel(channelTypes::sharedMemory, L"root", L"secret", nullptr, L"CORP"));
    const Channel user = connectAsUser();
    ASSERT_THAT(system(L"AddWorker", {{L"Name", L"Hers"}}, user), IsOk());

    const auto userOf = [&](const wchar_t* queue, const Channel& over) {
        return system(L"QueryWorker", {{L"QueueName", queue}}, over).bag.get(L"UserDomainName", L"not told");
    };
    EXPECT_TRUE(userOf(L"Hers", administrator).equalsi(L"CORP\\alice"));
    EXPECT_TRUE(userOf(L"Control", administrator).equalsi(L"CORP\\root")) << "the caller, not the process";
    EXPECT_EQ(userOf(L"Control", user), L"not told");
}

TEST_F(RemoteWorkersTest, AWaitForAWorkerEndsAtItsInstallation) {
    const Pending waiting = systemLater(L"IsWorkerInstalled", bagOf({{L"QueueName", L"Late"}, {L"Timeout", L"-1"}}));
    EXPECT_THAT(system(L"IsWorkerInstalled", {{L"QueueName", L"Late"}, {L"Timeout", L"100"}}), IsRefused());
    EXPECT_FALSE(waiting.isAnswered());
    node.add("Late", kWorkerPooled);
    EXPECT_THAT(waiting.answer(), IsOk());
}

TEST_F(RemoteWorkersTest, APrefixWaitReportsWorkersAndDoesNotEndByItself) {
    node.add("Job1", kWorkerPooled);
    const Answer present = system(L"IsWorkerInstalled", {{L"QueueName", L"job"}, {L"prefixMatch", L"1"}});
    EXPECT_THAT(present, IsRefused());
    EXPECT_THAT(present.fragments, testing::ElementsAre(bagOf({{L"QueueName", L"Job1"}})));

    const Pending watching =
        systemLater(L"IsWorkerInstalled", bagOf({{L"QueueName", L"job"}, {L"prefixMatch", L"1"}, {L"Timeout", L"-1"}}));
    node.add("Job2", kWorkerPooled);
    ASSERT_TRUE(node.stop()) << "the wait does not hold the shutdown up";
    EXPECT_EQ(watching.answer().result, respType::ShuttingDown);
}

TEST_F(RemoteWorkersTest, PostsWhenTheWorkerComesIfTheRequesterCouldHaveItself) {
    const Channel user = connectAsUser();
    const Pending allowed = postWhenInstalled(L"Allowed", channel);
    const Pending forbidden = postWhenInstalled(L"Forbidden", user);
    postWhenInstalled(L"Cancelled", channel).cancel();
    ASSERT_THAT(system(L"Ping"), IsOk());

    node.add("Late", kWorkerSerial);
    EXPECT_THAT(allowed.answer(), IsOk());
    EXPECT_EQ(forbidden.answer().bag.getError(), 5u);
    EXPECT_EQ(system(L"WaitForServerAndPostMsg", {{L"QueueName", L"Late"}}, user).bag.getError(), 5u);
    EXPECT_THAT(system(L"WaitForServerAndPostMsg", {{L"QueueName", L"Late"}, {L"QueueHint", L"Now"}}), IsOk());
    ASSERT_TRUE(node.notes("Late got Now"));
    EXPECT_EQ(node.journal(), "Late got Allowed!;Late got Now;");
}

TEST(PostOnBehalf, TheBodyCannotNameAnotherSender) {
    Signal delivered;
    const RunningFramework framework;
    addWorker(L"Target", [&](Call& call) {
        EXPECT_EQ(call.request, bagOf({{L"text", L"!"}}));
        delivered.set();
        return true;
    });
    PropertyBag request = bagOf({{L"QueueName", L"Target"}, {L"QueueHint", L"Hello"}});
    request.addBag(L"MessageBody", bagOf({{L"__RemoteInfo__#?$*", L"forged"}, {L"text", L"!"}}), true);
    EXPECT_EQ(ask(L"System", L"WaitForServerAndPostMsg", request).result, respType::Ok);
    EXPECT_TRUE(delivered.wait());
}

}  // namespace
}  // namespace CORE
