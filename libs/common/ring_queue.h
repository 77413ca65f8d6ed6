#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace CORE {

/// A double-ended queue in one block of slots, which holds no memory until its first item comes. The block doubles as
/// the queue fills; when the queue empties, a block of more than `kSmallSlots` goes back, so that a queue that once
/// held many items does not keep their room, and one that carries an item at a time makes no block for each.
///
/// `T` is default-constructible and moves without throwing; a slot that no item holds holds `T{}`. A growth that fails
/// throws `std::bad_alloc` and leaves the queue, and the item that was to be added, as they were.
template <class T>
class RingQueue {
public:
    static constexpr size_t kSmallSlots = 4;

    RingQueue() = default;
    RingQueue(RingQueue&& other) noexcept
        : slots_{std::move(other.slots_)},
          first_{std::exchange(other.first_, 0)},
          count_{std::exchange(other.count_, 0)} {}
    RingQueue& operator=(RingQueue&& other) noexcept {
        if (this == &other) return *this;
        slots_ = std::move(other.slots_);
        first_ = std::exchange(other.first_, 0);
        count_ = std::exchange(other.count_, 0);
        return *this;
    }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    /// The slots that the block has, taken or not; 0 when there is no block.
    size_t capacity() const { return slots_.size(); }

    /// The queue is not empty.
    T& front() { return slots_[first_]; }

    void push_back(T&& item) {
        makeRoom();
        slot(count_) = std::move(item);
        ++count_;
    }

    void push_front(T&& item) {
        makeRoom();
        first_ = (first_ + capacity() - 1) & mask();
        slots_[first_] = std::move(item);
        ++count_;
    }

    /// The queue is not empty.
    void pop_front() {
        slots_[first_] = T{};
        first_ = (first_ + 1) & mask();
        --count_;
        if (count_ == 0) emptied();
    }

    /// Takes out, in order, each item for which `remove(T&)` is true; the items that stay keep their order. `remove`
    /// may move the item away.
    template <class Remove>
    void eraseIf(Remove remove) {
        size_t kept = 0;
        for (size_t index = 0; index < count_; ++index) {
            T& item = slot(index);
            if (remove(item)) continue;
            if (kept != index) slot(kept) = std::move(item);
            ++kept;
        }
        for (size_t index = kept; index < count_; ++index) slot(index) = T{};
        count_ = kept;
        if (count_ == 0) emptied();
    }

private:
    size_t mask() const { return capacity() - 1; }
    T& slot(size_t index) { return slots_[(first_ + index) & mask()]; }

    /// The capacity stays a power of two, so that a position wraps by a mask.
    void makeRoom() {
        if (count_ < capacity()) return;
        std::vector<T> larger(capacity() == 0 ? kSmallSlots : 2 * capacity());
        for (size_t index = 0; index < count_; ++index) larger[index] = std::move(slot(index));
        slots_ = std::move(larger);
        first_ = 0;
    }

    void emptied() {
        first_ = 0;
        if (capacity() > kSmallSlots) slots_ = std::vector<T>{};
    }

    std::vector<T> slots_;
    size_t first_ = 0;
    size_t count_ = 0;
};

}  // namespace CORE
