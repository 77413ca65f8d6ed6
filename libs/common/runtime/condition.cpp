/*
 * Sleeps on the condition variable with the caller's lock fully released, however deeply it is
 * held, and restores the same depth before returning.
 */
#include "libs/common/runtime/condition.h"

#include "libs/common/runtime/module_lifetime.h"

namespace CORE {

bool Condition::wait(corecritsec& lock, DWORD ms) noexcept {
    if (mustNotWait()) return false;

    // Windows gives up exactly one hold for the sleep.
    CRITICAL_SECTION& section = lock.section_;
    // At a recursion count of 3, two holds are left here and the sleep itself releases the third.
    const LONG extraHolds = section.RecursionCount - 1;
    for (LONG i = 0; i < extraHolds; ++i) LeaveCriticalSection(&section);
    const bool woken = SleepConditionVariableCS(&variable_, &section, ms);
    for (LONG i = 0; i < extraHolds; ++i) EnterCriticalSection(&section);
    return woken;
}

}  // namespace CORE
