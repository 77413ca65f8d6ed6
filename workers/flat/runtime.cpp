// The flat interface: locks, waits, memory, texts and the log.
#include <relaymesh/coresync.h>
#include <relaymesh/log.h>
#include <relaymesh/rmx.h>

#include <cstdlib>
#include <new>

using namespace CORE;

namespace {

// The view spans a whole C string or the empty literal, so its data() is never null and still ends
// in a null character. The callers below rely on both.
std::wstring_view viewOf(const wchar_t* text) {
    return text ? text : L"";
}

}  // namespace

RmxLock* rmx_getLock() {
    return new (std::nothrow) corecritsec;
}

RmxWaitHandle* rmx_getWaitHandle() {
    // Starts unsignalled, so a wait blocks until rmx_waitSignal.
    return new (std::nothrow) coreevent{nullptr, nullptr, /*initialState=*/FALSE};
}

void rmx_releaseLock(RmxLock* lock) {
    if (lock) lock->Release();
}

void rmx_releaseWaitHandle(RmxWaitHandle* handle) {
    if (handle) handle->Release();
}

void rmx_lock(void* lockOrWaitHandle) {
    // A cast from void* adjusts no address. It holds only while coresyncObject sits at the very
    // start of both the lock and the wait handle.
    static_cast<coresyncObject*>(lockOrWaitHandle)->lock();
}

void rmx_unlock(void* lockOrWaitHandle) {
    static_cast<coresyncObject*>(lockOrWaitHandle)->unlock();
}

void rmx_waitSignal(RmxWaitHandle* handle) {
    // For a wait handle, unlock is the signal and lock is the wait.
    handle->unlock();
}

int rmx_wait(RmxWaitHandle* handle, unsigned long ms) {
    return handle->lock(ms);
}

int rmx_waitEx(RmxWaitHandle* handle, RmxWaitHandle* other) {
    return handle->lock(other->getEvent(), INFINITE);
}

void* rmx_malloc(size_t size) {
    return std::malloc(size);
}

void* rmx_calloc(size_t count, size_t size) {
    return std::calloc(count, size);
}

void* rmx_realloc(void* block, size_t size) {
    return std::realloc(block, size);
}

void rmx_free(void* block) {
    // Also for the texts from rmx_strdup and the DUP functions. A host with a C runtime of its own
    // must free them here, since its heap is a different one.
    std::free(block);
}

wchar_t* rmx_strdup(const wchar_t* text) {
    return _wcsdup(text);
}

int rmx_strcmp(const wchar_t* a, const wchar_t* b) {
    const int order = viewOf(a).compare(viewOf(b));
    // Reduces the result to its sign: 7 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
    return (order > 0) - (order < 0);
}

int rmx_stricmp(const wchar_t* a, const wchar_t* b) {
    return _wcsicmp(viewOf(a).data(), viewOf(b).data());
}

int rmx_wildMatch(const wchar_t* text, const wchar_t* pattern, int caseSensitive) {
    const std::wstring_view wanted = viewOf(pattern), given = viewOf(text);
    return wstr::wildMatch(wanted.data(), wanted.size(), given.data(), given.size(), caseSensitive != 0);
}

void rmx_sysmsg(int level, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    __SysMessage(static_cast<SysMessageType>(level), defaultLogModule(), format, arguments);
    va_end(arguments);
}

void rmx_sysmsg_ext(int level, const wchar_t* text) {
    // The text goes in as an argument and not as the format, so a "%s" inside it is logged as it
    // stands.
    rmx_sysmsg(level, L"%s", viewOf(text).data());
}
