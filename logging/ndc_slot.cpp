/*
 * Stores each thread's stack under one shared fiber-local index, which is allocated by the first
 * thread that needs it. A stack is freed by the system's callback or by `destroyStack`.
 */
#include "logging/ndc_slot.h"

#include <relaymesh/log.h>

#include <memory>

#include "libs/common/last_error_keeper.h"

namespace CORE {

constinit ProcessWide<ContextSlot> g_contextSlot;

namespace {

void WINAPI freeStack(void* stack) {
    delete static_cast<ContextSlot::Stack*>(stack);
}

}  // namespace

ContextSlot::~ContextSlot() {
    const DWORD index = index_.exchange(FLS_OUT_OF_INDEXES);
    // Freeing the index runs `freeStack` on the stacks still stored in it.
    if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
}

ContextSlot::Stack* ContextSlot::find() const {
    const DWORD index = index_;
    if (index == FLS_OUT_OF_INDEXES) return nullptr;
    // `FlsGetValue` resets the last error even when it succeeds, and a caller may still want its
    // own.
    const LastErrorKeeper keeper;
    return static_cast<Stack*>(FlsGetValue(index));
}

ContextSlot::Stack* ContextSlot::findOrCreate() {
    if (Stack* stack = find()) return stack;
    if (index_ == FLS_OUT_OF_INDEXES && !allocate()) return nullptr;

    auto stack = std::make_unique<Stack>();
    // The slot takes ownership only once the store has succeeded.
    if (FlsSetValue(index_, stack.get())) return stack.release();
    SysMessage(kWarn, L"TlsSetValue FAILED, error: %s", wstr::formatError(GetLastError()));
    return nullptr;
}

void ContextSlot::destroyStack() {
    // The slot is emptied before the stack is deleted at the end of the statement, so the callback
    // cannot free it again.
    if (const std::unique_ptr<Stack> stack{find()}) FlsSetValue(index_, nullptr);
}

bool ContextSlot::allocate() {
    const DWORD index = FlsAlloc(freeStack);
    if (index == FLS_OUT_OF_INDEXES) {
        SysMessage(kWarn, L"TlsAlloc for NDC FAILED, error: %s", wstr::formatError(GetLastError()));
        return false;
    }
    DWORD none = FLS_OUT_OF_INDEXES;
    // When two threads allocate at once, the loser gives its index back and uses the winner's.
    if (!index_.compare_exchange_strong(none, index)) FlsFree(index);
    return true;
}

}  // namespace CORE
