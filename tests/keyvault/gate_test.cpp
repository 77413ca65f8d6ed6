#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/keyvault/common/corethreadgate.h"
#include "tests/support/log_capture.h"

namespace {

using namespace CORE;
using support::kDeadlineMs;

class CountingGate : public corethreadgate {
public:
    CountingGate() : corethreadgate{L"test"} {}

    bool opens = true;
    std::atomic<int> initiations{0};
    std::atomic<int> closings{0};

private:
    bool initiate() override {
        ++initiations;
        return opens;
    }
    void closed() override { ++closings; }
};

class GateTest : public testing::Test {
protected:
    support::LogCapture log;
    CountingGate gate;
};

TEST_F(GateTest, EnteredThreadsThatAllLockTakeTurnsAlone) {
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> users{0};
    const auto work = [&] {
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_TRUE(gate.enter(kDeadlineMs));
            ++users;
            std::this_thread::yield();
            --users;
            if (round % 3 == 0) {
                EXPECT_TRUE(gate.lock(/*callerEntered=*/true, kDeadlineMs));
                EXPECT_EQ(users++, 0);
                std::this_thread::yield();
                EXPECT_EQ(--users, 0);
                gate.unlock();
            }
            gate.exit();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(gate.initiations, 1);
}

TEST_F(GateTest, ATimeOutIsAFailureThatLeavesTheGateAsItWas) {
    ASSERT_TRUE(gate.lock(/*callerEntered=*/false, 0));
    EXPECT_EQ(gate.initiations, 1);
    EXPECT_FALSE(gate.enter(10));
    EXPECT_FALSE(gate.lock(/*callerEntered=*/false, 10));
    gate.unlock();

    ASSERT_TRUE(gate.enter(0));
    EXPECT_FALSE(gate.lock(/*callerEntered=*/false, 10));
    ASSERT_TRUE(gate.enter(0));
    for (int i = 0; i < 3; ++i) gate.exit();
    gate.unlock();
    EXPECT_EQ(log.count(L"coregate 'test' exit NO ENTER OR DOUBLE EXIT", kError), 1U);
    EXPECT_EQ(log.count(L"coregate 'test' unlock BAD STATE", kError), 1U);
}

TEST_F(GateTest, StopTurnsWaitersAwayAndClosesAfterTheLockerHasLeft) {
    ASSERT_TRUE(gate.enter(0));
    ASSERT_TRUE(gate.lock(/*callerEntered=*/true, 0));
    std::thread waiter{[&] { EXPECT_FALSE(gate.enter(INFINITE)); }};
    EXPECT_TRUE(log.waitFor(L"wait for unlock"));
    std::thread stopper{[&] { gate.stop(/*callerEntered=*/false); }};
    waiter.join();
    EXPECT_TRUE(log.waitFor(L"wait for threads"));

    gate.unlock();
    EXPECT_FALSE(gate.lock(/*callerEntered=*/true, INFINITE));
    EXPECT_EQ(gate.closings, 0);
    gate.exit();
    stopper.join();
    gate.stop(/*callerEntered=*/false);
    EXPECT_EQ(gate.closings, 1);
}

TEST_F(GateTest, AResourceThatWasNeverMadeIsNeverClosed) {
    gate.opens = false;
    EXPECT_FALSE(gate.enter(INFINITE));
    EXPECT_FALSE(gate.lock(/*callerEntered=*/false, INFINITE));
    gate.stop(/*callerEntered=*/false);
    EXPECT_EQ(gate.initiations, 1);

    CountingGate unused;
    unused.stop(/*callerEntered=*/false);
    EXPECT_FALSE(unused.enter(INFINITE));
    EXPECT_EQ(gate.closings + unused.closings + unused.initiations, 0);
}

}  // namespace
