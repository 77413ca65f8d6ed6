/*
 * Runs a double-ended queue of shared pointers against plain sequences of numbers, to check its
 * order, its removal by condition and the moments at which it takes and gives back memory. The
 * items are shared so that their use count tells whether a slot still holds one that has left.
 * Whole contents are compared by draining a queue from the front, which leaves nothing of it for
 * later checks.
 */
#include "libs/common/ring_queue.h"

#include <gmock/gmock.h>

#include <deque>
#include <memory>

namespace CORE {
namespace {

using Queue = RingQueue<std::shared_ptr<int>>;

// Takes the queue by value because reading it this way empties it.
std::deque<int> valuesOf(Queue queue) {
    std::deque<int> values;
    for (; !queue.empty(); queue.pop_front()) values.push_back(*queue.front());
    return values;
}

TEST(RingQueue, KeepsTheOrderOfBothEndsAsItGrowsAndWraps) {
    Queue queue;
    std::deque<int> expected;
    // The fixed start value makes each run take the same steps, so a step named in a failure can
    // be reached again.
    uint32_t state = 7;
    for (int step = 0; step < 2000; ++step) {
        state = state * 1103515245 + 12345;
        const uint32_t choice = state >> 29;  // three eighths each end, a quarter to take from the front
        if (choice < 6) {
            const bool back = choice < 3;
            auto item = std::make_shared<int>(step);
            back ? queue.push_back(std::move(item)) : queue.push_front(std::move(item));
            back ? expected.push_back(step) : expected.push_front(step);
        } else if (!expected.empty()) {
            ASSERT_EQ(*queue.front(), expected.front()) << "at step " << step;
            queue.pop_front();
            expected.pop_front();
        }
        ASSERT_EQ(queue.size(), expected.size());
    }
    // Proves that the loop outgrew the small block; otherwise growth would have gone untested.
    EXPECT_GT(expected.size(), Queue::kSmallSlots);
    EXPECT_EQ(valuesOf(std::move(queue)), expected);
}

TEST(RingQueue, LetsGoOfAnItemAsItLeaves) {
    const auto item = std::make_shared<int>(1);
    Queue queue;
    queue.push_back(std::shared_ptr{item});
    // A second item keeps the queue from becoming empty, so the first must be released by
    // pop_front itself and not by clearing up an empty queue.
    queue.push_back(std::make_shared<int>(2));
    queue.pop_front();
    EXPECT_EQ(item.use_count(), 1) << "the slot still holds the item that left";

    queue.push_back(std::shared_ptr{item});
    queue.eraseIf([](const std::shared_ptr<int>& value) { return *value == 1; });
    EXPECT_EQ(item.use_count(), 1) << "the slot still holds the item that was taken out";
}

TEST(RingQueue, TakesOutWhatIsPickedAndKeepsTheOrderOfTheRest) {
    Queue queue;
    for (int value = 0; value < 3; ++value) queue.push_back(std::make_shared<int>(value));
    queue.pop_front();
    queue.pop_front();
    for (int value = 3; value < 12; ++value) queue.push_back(std::make_shared<int>(value));
    queue.push_front(std::make_shared<int>(-1));  // the items now run across the end of the block

    // The queue holds -1 and 2 to 11, so 3, 6 and 9 go. In C++ -1 % 3 is -1, not 0, so -1 stays.
    queue.eraseIf([](const std::shared_ptr<int>& value) { return *value % 3 == 0; });
    EXPECT_EQ(valuesOf(std::move(queue)), (std::deque<int>{-1, 2, 4, 5, 7, 8, 10, 11}));
}

TEST(RingQueue, HoldsNoMemoryBeforeItsFirstItemAndNoLargeBlockOnceEmpty) {
    Queue queue;
    EXPECT_EQ(queue.capacity(), 0u);

    for (int round = 0; round < 100; ++round) {
        queue.push_back(std::make_shared<int>(round));
        queue.pop_front();
    }
    EXPECT_EQ(queue.capacity(), Queue::kSmallSlots) << "an item at a time needs no more";

    for (int value = 0; value < 1000; ++value) queue.push_back(std::make_shared<int>(value));
    EXPECT_GE(queue.capacity(), 1000u);
    queue.eraseIf([](const std::shared_ptr<int>& value) { return *value < 999; });
    EXPECT_GE(queue.capacity(), 1000u) << "the block stays while an item waits";
    queue.pop_front();
    EXPECT_EQ(queue.capacity(), 0u);

    for (int value = 0; value < 100; ++value) queue.push_back(std::make_shared<int>(value));
    queue.eraseIf([](const std::shared_ptr<int>&) { return true; });
    EXPECT_EQ(queue.capacity(), 0u) << "a queue emptied by taking out gives its block back too";
}

}  // namespace
}  // namespace CORE
