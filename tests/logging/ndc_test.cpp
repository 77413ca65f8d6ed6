#include <gmock/gmock.h>
#include <relaymesh/ndc.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "logging/ndc_slot.h"

namespace {

/// Becomes null when the block is freed.
std::atomic<void*> g_watchedBlock = nullptr;

}  // namespace

void operator delete(void* block) noexcept {
    void* watched = block;
    g_watchedBlock.compare_exchange_strong(watched, nullptr);
    std::free(block);
}

namespace CORE {
namespace {

class Context : public testing::Test {
protected:
    void TearDown() override { NDC::remove(); }

    static std::wstring joined() { return NDC::get(L"; ").c_str(); }

    static void push(std::initializer_list<const wchar_t*> entries) {
        for (const wchar_t* entry : entries) NDC::push(entry);
    }
};

TEST_F(Context, IsAStack) {
    EXPECT_TRUE(NDC::pop().empty());
    EXPECT_TRUE(NDC::peek().empty());
    push({nullptr, L"a", L"b", L"c"});
    EXPECT_EQ(joined(), L"a; b; c");
    EXPECT_EQ(NDC::get(nullptr).view(), (wstr::View{L"a\0b\0c", 5}));
    EXPECT_STREQ(NDC::peek(), L"c");
    EXPECT_STREQ(NDC::pop(), L"c");

    NDC::setMaxDepth(-1);
    NDC::setMaxDepth(9);
    EXPECT_EQ(NDC::getDepth(), 3);
    NDC::setMaxDepth(2);
    EXPECT_EQ(joined(), L"a");
    NDC::clear();
    EXPECT_EQ(NDC::getDepth(), 0);
}

TEST_F(Context, MovesBetweenThreadsOnlyByCopy) {
    push({L"x", L"y"});
    std::thread{[entries = NDC::cloneStack()] {
        EXPECT_EQ(NDC::getDepth(), 0);
        push({L"a", L"b"});
        NDC::inherit({}, true);
        NDC::inherit(entries, false);
        EXPECT_EQ(joined(), L"a; b; x; y");
        NDC::inherit(entries, true);
        EXPECT_EQ(joined(), L"x; y");
        NDC::pop();
    }}.join();
    EXPECT_EQ(joined(), L"x; y");
}

TEST_F(Context, ReceivedOneLastsForItsScope) {
    push({L"own"});
    {
        const InheritedContext received{wstr{L"a\0b", 3}};
        EXPECT_EQ(joined(), L"own; a; b");
        NDC::push(L"forgotten");
    }
    EXPECT_EQ(joined(), L"own");
}

TEST_F(Context, EndsWithItsThread) {
    std::thread{[] {
        NDC::push(L"left behind");
        g_watchedBlock = g_contextSlot->find();
        EXPECT_NE(g_watchedBlock, nullptr);
    }}.join();
    EXPECT_EQ(g_watchedBlock, nullptr);
}

}  // namespace
}  // namespace CORE
