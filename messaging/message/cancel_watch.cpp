/*
 * Keeps the live watches in one process-wide linked list under a lock: the constructor puts a
 * watch at the head, the destructor unlinks it, and `cancel` walks the list and flags each match.
 */
#include "messaging/message/cancel_watch.h"

#include <relaymesh/coresync.h>

#include "libs/common/scope_exit.h"

namespace CORE {
namespace {

constinit SRWLOCK g_watchLock = SRWLOCK_INIT;
constinit CancelWatch* g_firstWatch = nullptr;

[[nodiscard]] auto lockWatches() {
    AcquireSRWLockExclusive(&g_watchLock);
    return ScopeExit{[] { ReleaseSRWLockExclusive(&g_watchLock); }};
}

}  // namespace

CancelWatch::CancelWatch(const Message& request) : id_{request.id}, channel_{request.GetChannel()} {
    if (tearingDown()) return;
    const auto lock = lockWatches();
    link_ = &g_firstWatch;
    next_ = std::exchange(g_firstWatch, this);
    // `link_` always names the pointer that leads here, so the destructor needs no search.
    if (next_) next_->link_ = &next_;
}

CancelWatch::~CancelWatch() {
    if (tearingDown()) return;
    const auto lock = lockWatches();
    *link_ = next_;
    if (next_) next_->link_ = link_;
}

void CancelWatch::cancel(const wstr& id, const MessageChannel* channel) {
    if (tearingDown()) return;
    const auto lock = lockWatches();
    for (CancelWatch* watch = g_firstWatch; watch; watch = watch->next_) {
        // No early exit: several watches may match.
        if (watch->channel_ == channel && watch->id_.view() == id.view()) watch->cancelled_ = true;
    }
}

}  // namespace CORE
