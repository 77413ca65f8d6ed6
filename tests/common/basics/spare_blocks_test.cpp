/*
 * Tells from the real size of a block whether a freed one was given out again, and checks that a
 * wiped one brings no old bytes along.
 */
#include "libs/common/spare_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <relaymesh/msg_binary.h>

#include <algorithm>

namespace CORE {
namespace {

constexpr size_t kMegabyte = size_t{1} << 20;

TEST(SpareBlocks, ALargeBlockServesAgainWhereItFits) {
    // A third of a megabyte would fit too, yet gets a block of its own size.
    const std::pair<size_t, bool> cases[] = {
        {kMegabyte, true}, {kMegabyte - 9, true}, {kMegabyte + 1, false}, {kMegabyte / 3, false}};
    for (const auto& [size, reused] : cases) {
        freeBlock(allocateBlock(kMegabyte), kMegabyte);
        uint8_t* const block = allocateBlock(size);
        EXPECT_EQ(_msize(block), reused ? kMegabyte : size);
        // Goes to the heap directly, so that this block is not kept for the next case.
        std::free(block);
    }
}

TEST(SpareBlocks, ASecretIsWipedBeforeItsBlockIsKept) {
    MsgBinary secret;
    secret.wipe = true;
    ASSERT_TRUE(secret.resize(kMegabyte));
    std::ranges::fill(secret.bytes(), 's');
    secret.clear();

    MsgBinary next;
    ASSERT_TRUE(next.resize(kMegabyte - 1));
    // Without proof that the old block came back, fresh memory would pass the check below.
    ASSERT_EQ(_msize(next.data), kMegabyte);
    EXPECT_EQ(std::ranges::count(next.bytes(), 's'), 0);
}

}  // namespace
}  // namespace CORE
