// Finds out whether a secret is wiped before its memory returns to the heap.
#pragma once

#include <relaymesh/api.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "libs/common/bytes.h"

// This program's import slots, through which all its calls of the two functions go.
extern "C" void (*__imp_free)(void*);
extern "C" void* (*__imp_realloc)(void*, size_t);

namespace support {

/// Points an import slot at another function. The C runtime is linked before any stand-in could replace it.
template <class Function>
void redirect(Function*& slot, Function* target) {
    DWORD protection = 0;
    VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &protection);
    slot = target;
    VirtualProtect(&slot, sizeof slot, protection, &protection);
}

/// While it lives, looks into every block that this program (not a DLL) frees or reallocates. One at a time.
class SecretWatch {
public:
    explicit SecretWatch(CORE::ByteView secret) {
        secret_ = secret;
        exposed_ = false;
        realFree_ = __imp_free;
        realRealloc_ = __imp_realloc;
        redirect(__imp_free, watchedFree);
        redirect(__imp_realloc, watchedRealloc);
    }

    SecretWatch(const SecretWatch&) = delete;
    SecretWatch& operator=(const SecretWatch&) = delete;

    ~SecretWatch() {
        redirect(__imp_free, realFree_);
        redirect(__imp_realloc, realRealloc_);
    }

    /// Whether one of those blocks still held the secret.
    bool exposed() const { return exposed_; }

private:
    static void inspect(void* block) {
        if (block && !std::ranges::search(CORE::byteView(block, _msize(block)), secret_).empty()) exposed_ = true;
    }

    static void watchedFree(void* block) {
        inspect(block);
        realFree_(block);
    }

    static void* watchedRealloc(void* block, size_t size) {
        inspect(block);
        return realRealloc_(block, size);
    }

    static inline CORE::ByteView secret_;
    static inline std::atomic<bool> exposed_;
    static inline void (*realFree_)(void*);
    static inline void* (*realRealloc_)(void*, size_t);
};

}  // namespace support
