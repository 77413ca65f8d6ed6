/// Where each thread's diagnostic context is kept.
#pragma once

#include <relaymesh/corestrvec.h>

#include <atomic>

#include "libs/common/process_wide.h"

namespace CORE {

/// A slot of fiber-local storage, which unlike a plain thread-local one frees a stack when its thread ends.
/// It is allocated on first need.
class ContextSlot {
public:
    using Stack = corestrvec<wchar_t>;

    ContextSlot() = default;
    ContextSlot(const ContextSlot&) = delete;
    ContextSlot& operator=(const ContextSlot&) = delete;
    ~ContextSlot();

    /// The calling thread's stack; null when it has none.
    [[nodiscard]] Stack* find() const;

    /// The calling thread's stack, made if need be; null, after a warning, when the system refuses.
    [[nodiscard]] Stack* findOrCreate();

    void destroyStack();

private:
    bool allocate();

    std::atomic<DWORD> index_ = FLS_OUT_OF_INDEXES;
};

extern ProcessWide<ContextSlot> g_contextSlot;

}  // namespace CORE
