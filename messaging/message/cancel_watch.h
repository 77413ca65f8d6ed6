/// `CancelWatch`: lets a cancel find a request that has left its queue and has no work item yet, as while the filters
/// run. The message owns the watch. Any thread may call anything, under any lock.
#pragma once

#include <relaymesh/message.h>

#include <atomic>

namespace CORE {

class CancelWatch {
public:
    explicit CancelWatch(const Message& request);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    /// Marks the watched requests of this id that arrived by `channel`.
    static void cancel(const wstr& id, const MessageChannel* channel);

    [[nodiscard]] bool isCancelled() const { return cancelled_; }

private:
    const wstr id_;
    const MessageChannel* const channel_;  ///< Only compared.
    std::atomic<bool> cancelled_{};
    CancelWatch* next_ = nullptr;
    CancelWatch** link_ = nullptr;  ///< What points to this one in the list of all.
};

}  // namespace CORE
