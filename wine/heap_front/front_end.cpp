#include "wine/heap_front/front_end.h"

// Before <windows.h>, since it brings in the sockets header, which must come first.
#include "libs/common/unique.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <malloc.h>
#include <span>
#include <string_view>
#include <utility>

#include "wine/heap_front/prologue.h"
#include "wine/heap_front/small_blocks.h"
#include "wine/heap_front/tell.h"

extern "C" {
/// Calls the handler that `_set_new_handler` set; nonzero when it may have freed memory.
int __cdecl _callnewh(size_t size);
/// Nonzero when `malloc` calls that handler too, as `_set_new_mode(1)` asks.
int __cdecl _query_new_mode();
}

namespace CORE::heap_front {
namespace {

namespace blocks = small_blocks;

/// The C runtime's own heap, where every block that is not a small one lives.
constinit HANDLE g_heap = nullptr;
constinit bool g_on = false;

void* heapAllocate(size_t size, DWORD flags) {
    void* const block = HeapAlloc(g_heap, flags, size);
    if (!block) errno = ENOMEM;
    return block;
}

/// What `HeapSize` and `_msize` answer for what is no block of theirs.
constexpr size_t kNoSize = SIZE_MAX;

/// As the heap does with a block that it did not give out or that was freed already: it keeps it as it is and says
/// so with the last error; a debugger sees a line when the block was to be freed or changed.
void refuse(const void* block) {
    char line[96];
    std::snprintf(line, sizeof line, "%p is no block given out: freed already, or inside one", block);
    tellDebugger(line);
    SetLastError(ERROR_INVALID_PARAMETER);
}

/// The size of a block that is to be changed, or `kNoSize` once it is refused: a small block must be given out, and a
/// debugger sees a line when it is not; any other block is the heap's to answer for.
size_t sizeToChange(void* block) {
    if (!blocks::holds(block)) return HeapSize(g_heap, 0, block);
    if (const size_t size = blocks::sizeIfGivenOut(block)) return size;
    refuse(block);
    return kNoSize;
}

/// After the heap failed to change a block: short of memory, unless it refused the block, which leaves `errno`.
void failedToChange() {
    if (GetLastError() != ERROR_INVALID_PARAMETER) errno = ENOMEM;
}

// What the C runtime's functions do, block by block: a small one where it can, the heap's otherwise.

void* frontMalloc(size_t size) {
    if (void* const block = blocks::allocate(size)) return block;
    for (;;) {
        if (void* const block = HeapAlloc(g_heap, 0, size)) return block;
        if (!_query_new_mode() || !_callnewh(size)) break;
    }
    errno = ENOMEM;
    return nullptr;
}

void frontFree(void* block) {
    if (!blocks::holds(block)) {
        HeapFree(g_heap, 0, block);
    } else if (!blocks::release(block)) {
        refuse(block);
    }
}

size_t frontMsize(void* block) {
    if (!blocks::holds(block)) return HeapSize(g_heap, 0, block);
    if (const size_t size = blocks::sizeIfGivenOut(block)) return size;
    SetLastError(ERROR_INVALID_PARAMETER);
    return kNoSize;
}

void* frontCalloc(size_t count, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    // The bytes past those asked for are zero already.
    if (void* const block = blocks::allocate(bytes)) return std::memset(block, 0, bytes);
    return heapAllocate(bytes, HEAP_ZERO_MEMORY);
}

/// A small block stays where it is while the new size needs the same size class, or less than half of it smaller;
/// otherwise the block moves, also across the border between the small blocks and the heap, either way. A small
/// block keeps zero the bytes past the size last asked for. What is no block, of the front end or of the heap, is
/// refused before a byte of it is read.
void* frontRealloc(void* block, size_t size) {
    if (!block) return frontMalloc(size);
    if (size == 0) {
        frontFree(block);
        return nullptr;
    }
    const bool small = blocks::holds(block);
    if (!small && size > blocks::kLargest) {
        void* const moved = HeapReAlloc(g_heap, 0, block, size);
        if (!moved) failedToChange();
        return moved;
    }
    const size_t old = sizeToChange(block);
    if (old == kNoSize) return nullptr;
    if (small && size <= old && size > old / 2) {
        std::memset(static_cast<std::byte*>(block) + size, 0, old - size);
        return block;
    }
    void* const moved = frontMalloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(old, size));
    frontFree(block);
    return moved;
}

/// Only in place: a small block holds what its size class holds.
void* frontExpand(void* block, size_t size) {
    if (!blocks::holds(block)) {
        void* const same = HeapReAlloc(g_heap, HEAP_REALLOC_IN_PLACE_ONLY, block, size);
        if (!same) failedToChange();
        return same;
    }
    const size_t usable = sizeToChange(block);
    if (usable == kNoSize) return nullptr;
    if (size <= usable) {
        std::memset(static_cast<std::byte*>(block) + size, 0, usable - size);
        return block;
    }
    errno = ENOMEM;
    return nullptr;
}

/// As the C runtime's: a size of 0 frees the block and reports ENOMEM, as does any failure. What lies beyond `_msize`
/// of the block before is zeroed, and a small block holds zeros past the size last asked for, so no byte of an earlier
/// size or an earlier owner shows.
void* frontRecalloc(void* block, size_t count, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!block) return frontCalloc(bytes, 1);
    const size_t old = frontMsize(block);
    if (bytes == 0) {
        frontFree(block);
        errno = ENOMEM;
        return nullptr;
    }
    void* const moved = frontRealloc(block, bytes);
    if (!moved) {
        errno = ENOMEM;
        return nullptr;
    }
    if (bytes > old) std::memset(static_cast<std::byte*>(moved) + old, 0, bytes - old);
    return moved;
}

/// An aligned block keeps the address of the block of `malloc` that holds it in the word below it.
void*& holderOf(void* aligned) {
    return *reinterpret_cast<void**>((reinterpret_cast<uintptr_t>(aligned) - sizeof(void*)) & ~(sizeof(void*) - 1));
}

/// Where `_aligned_offset_malloc` puts the aligned block in `holder`: the first address more than a word past the start
/// of `holder` whose byte at `offset` is aligned (to a word at least).
uintptr_t alignedIn(const void* holder, size_t alignment, size_t offset) {
    alignment = std::max(alignment, sizeof(void*));
    const uintptr_t past = reinterpret_cast<uintptr_t>(holder) + alignment + sizeof(void*) + offset;
    return (past & ~(alignment - 1)) - offset;
}

/// The calling thread's caches and the spans that serve no size go back, and so does what the heap can give back.
int frontHeapmin() {
    blocks::minimise();
    HeapCompact(g_heap, 0);
    return 0;
}

void frontAlignedFree(void* aligned) {
    if (aligned) frontFree(holderOf(aligned));
}

void* frontAlignedOffsetRealloc(void* aligned, size_t size, size_t alignment, size_t offset) {
    if (!aligned) return _aligned_offset_malloc(size, alignment, offset);
    // As the C runtime refuses them, and frees nothing: an alignment that is no power of two, an offset that is not
    // within the size (so a size of 0 too), and a pointer whose word below does not lead to a holder at which it is
    // where `_aligned_offset_malloc` put it, least of all one that frees a block that the word may name.
    const bool powerOfTwo = (alignment & (alignment - 1)) == 0;
    if (!powerOfTwo || offset >= size) {
        errno = EINVAL;
        return nullptr;
    }
    void* const holder = holderOf(aligned);
    if (alignedIn(holder, alignment, offset) != reinterpret_cast<uintptr_t>(aligned)) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t held = sizeToChange(holder);
    if (held == kNoSize) return nullptr;
    const size_t old = held - static_cast<size_t>(static_cast<std::byte*>(aligned) - static_cast<std::byte*>(holder));
    void* const moved = _aligned_offset_malloc(size, alignment, offset);
    if (!moved) return nullptr;
    std::memcpy(moved, aligned, std::min(old, size));
    frontAlignedFree(aligned);
    return moved;
}

/// jmp [rip + 0], followed by the address.
constexpr size_t kJumpBytes = 14;
using Jump = std::array<uint8_t, kJumpBytes>;

Jump jumpTo(void* target) {
    Jump jump{0xFF, 0x25, 0, 0, 0, 0};
    const auto address = reinterpret_cast<uintptr_t>(target);
    std::memcpy(jump.data() + 6, &address, sizeof address);
    return jump;
}

struct Site {
    uint8_t* entry;
    void* front;
    const char* name;
};

struct Replacement {
    const char* name;
    void* front;
};

constexpr size_t kMostSites = 13;

/// The exports of the C runtime that reach its heap without passing through another one of them. Those that only
/// pass on to these (`_malloc_base`, `_aligned_malloc`, `_aligned_realloc`, `_aligned_msize`) need no jump, and
/// blocks that the C runtime makes for itself straight on its heap are the heap's, wherever they are freed. Aliases of
/// one function are one site. Empty when the C runtime lacks one of them.
std::span<Site> findSites(std::array<Site, kMostSites>& sites) {
    // clang-format off
    const Replacement replacements[kMostSites] = {
        {"malloc", reinterpret_cast<void*>(frontMalloc)},
        {"free", reinterpret_cast<void*>(frontFree)},         {"_free_base", reinterpret_cast<void*>(frontFree)},
        {"calloc", reinterpret_cast<void*>(frontCalloc)},     {"_calloc_base", reinterpret_cast<void*>(frontCalloc)},
        {"realloc", reinterpret_cast<void*>(frontRealloc)},   {"_realloc_base", reinterpret_cast<void*>(frontRealloc)},
        {"_recalloc", reinterpret_cast<void*>(frontRecalloc)},
        {"_expand", reinterpret_cast<void*>(frontExpand)},
        {"_msize", reinterpret_cast<void*>(frontMsize)},
        {"_heapmin", reinterpret_cast<void*>(frontHeapmin)},
        {"_aligned_free", reinterpret_cast<void*>(frontAlignedFree)},
        {"_aligned_offset_realloc", reinterpret_cast<void*>(frontAlignedOffsetRealloc)},
    };
    // clang-format on
    const HMODULE runtime = GetModuleHandleW(L"ucrtbase.dll");
    if (!runtime) return {};
    size_t found = 0;
    for (const Replacement& replacement : replacements) {
        auto* const entry = reinterpret_cast<uint8_t*>(GetProcAddress(runtime, replacement.name));
        if (!entry) return {};
        if (std::none_of(sites.begin(), sites.begin() + found, [&](const Site& site) { return site.entry == entry; }))
            sites[found++] = {entry, replacement.front, replacement.name};
    }
    return std::span{sites}.first(found);
}

/// A thread of the process, suspended while this lives.
class SuspendedThread {
public:
    SuspendedThread() = default;
    explicit SuspendedThread(UniqueHandle thread) : thread_{std::move(thread)} {}
    SuspendedThread(SuspendedThread&&) noexcept = default;
    SuspendedThread& operator=(SuspendedThread&&) noexcept = default;
    ~SuspendedThread() {
        if (thread_) ResumeThread(thread_.get());
    }

    /// Null when it could not be opened or suspended.
    static SuspendedThread of(DWORD id) {
        UniqueHandle thread{OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, id)};
        if (!thread || SuspendThread(thread.get()) == static_cast<DWORD>(-1)) return {};
        return SuspendedThread{std::move(thread)};
    }

    explicit operator bool() const { return static_cast<bool>(thread_); }
    HANDLE get() const { return thread_.get(); }

private:
    UniqueHandle thread_;
};

/// The other threads of the process, suspended, while it lives. A thread that begins later first waits for the
/// loader's lock, which the caller holds, so none runs code of the C runtime unseen.
class OtherThreads {
public:
    OtherThreads() {
        const UniqueFile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0)};
        if (!snapshot) return;
        THREADENTRY32 entry{.dwSize = sizeof entry};
        for (BOOL more = Thread32First(snapshot.get(), &entry); more && count_ < threads_.size();
             more = Thread32Next(snapshot.get(), &entry)) {
            if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId())
                continue;
            if (SuspendedThread thread = SuspendedThread::of(entry.th32ThreadID))
                threads_[count_++] = std::move(thread);
        }
        complete_ = Thread32Next(snapshot.get(), &entry) == FALSE;
    }

    /// False when a thread could not be seen, or stands within the bytes that a jump replaces, where it would go on
    /// inside the jump.
    [[nodiscard]] bool allClearOf(std::span<const Site> sites) const {
        if (!complete_) return false;
        for (const SuspendedThread& thread : std::span{threads_}.first(count_)) {
            CONTEXT context{.ContextFlags = CONTEXT_CONTROL};
            if (!GetThreadContext(thread.get(), &context)) return false;
            const auto* const at = reinterpret_cast<const uint8_t*>(context.Rip);
            for (const Site& site : sites) {
                if (at > site.entry && at < site.entry + kJumpBytes) return false;
            }
        }
        return true;
    }

private:
    std::array<SuspendedThread, 1024> threads_{};
    size_t count_ = 0;
    bool complete_ = false;
};

enum class Outcome { written, notNow, impossible };

/// All jumps or none, since a block of the front end must never reach the heap: every site is made writable first.
Outcome writeJumps(std::span<const Site> sites) {
    const OtherThreads others;
    if (!others.allClearOf(sites)) return Outcome::notNow;
    std::array<DWORD, kMostSites> protection{};
    size_t writable = 0;
    for (; writable < sites.size(); ++writable) {
        if (!VirtualProtect(sites[writable].entry, kJumpBytes, PAGE_EXECUTE_READWRITE, &protection[writable])) break;
    }
    const bool all = writable == sites.size();
    for (size_t site = 0; all && site < sites.size(); ++site) {
        const Jump jump = jumpTo(sites[site].front);
        std::memcpy(sites[site].entry, jump.data(), jump.size());
    }
    // Backwards, since sites share pages: the first change of a page saw its first protection.
    while (writable > 0) {
        --writable;
        DWORD unused;
        VirtualProtect(sites[writable].entry, kJumpBytes, protection[writable], &unused);
    }
    if (!all) return Outcome::impossible;
    FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
    return Outcome::written;
}

/// A thread stopped a few instructions into one of the functions is let run on, a few times.
bool patch(std::span<const Site> sites) {
    constexpr int kTries = 50;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        switch (writeJumps(sites)) {
            case Outcome::written: return true;
            case Outcome::impossible: return false;
            case Outcome::notNow: Sleep(1);
        }
    }
    return false;
}

/// Wine's check of the heap walks the heap, which does not hold the small blocks.
bool wineChecksTheHeap() {
    wchar_t channels[512];
    const DWORD length = GetEnvironmentVariableW(L"WINEDEBUG", channels, std::size(channels));
    if (length == 0 || length >= std::size(channels)) return false;
    for (const wchar_t* item = channels; item; item = std::wcschr(item, L',')) {
        if (*item == L',') ++item;
        const size_t itemLength = std::wcscspn(item, L",");
        constexpr std::wstring_view kOn = L"+heap";
        if (itemLength >= kOn.size() && std::wstring_view{item, itemLength}.ends_with(kOn)) return true;
    }
    return false;
}

void pinThisModule() {
    HMODULE module;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&g_heap), &module);
}

/// False, with a line that says which and why, when the bytes of a site may not be replaced. A site that leads to
/// another front end already, such as another copy of this module, is one of those.
bool mayReplace(std::span<const Site> sites) {
    for (const Site& site : sites) {
        const char* why = whyNotReplaceable(site.entry, kJumpBytes);
        if (!why) continue;
        if (std::memcmp(site.entry, jumpTo(nullptr).data(), 6) == 0) why = "they jump to another front end already";
        char line[256];
        std::snprintf(line, sizeof line,
                      "the heap's front end stands aside: the first %zu bytes of ucrtbase.dll!%s (%02x %02x %02x %02x "
                      "...) may not be replaced: %s",
                      kJumpBytes, site.name, site.entry[0], site.entry[1], site.entry[2], site.entry[3], why);
        tell(line);
        return false;
    }
    return true;
}

void begin() {
    if (wineChecksTheHeap()) return;
    std::array<Site, kMostSites> found{};
    const std::span<Site> sites = findSites(found);
    if (sites.empty() || !mayReplace(sites)) return;
    g_heap = reinterpret_cast<HANDLE>(_get_heap_handle());
    if (!blocks::start()) return;
    pinThisModule();
    g_on = patch(sites);
}

}  // namespace
}  // namespace CORE::heap_front

size_t relaymeshHeapFrontBytesInUse() {
    return CORE::small_blocks::bytesInUse();
}

size_t relaymeshHeapFrontBytesCommitted() {
    return CORE::small_blocks::bytesCommitted();
}

bool relaymeshHeapFrontIsOn() {
    return CORE::heap_front::g_on;
}

/// Each thread's end is told here, on the thread itself, also for a thread whose fibers moved between threads or
/// were deleted elsewhere; the calls for threads are therefore never disabled.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) CORE::heap_front::begin();
    if (reason == DLL_THREAD_DETACH) CORE::small_blocks::threadEnds();
    return TRUE;
}
