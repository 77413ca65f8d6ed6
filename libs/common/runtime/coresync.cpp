#include <relaymesh/coresync.h>

#include <relaymesh/coreexception.h>

#include "libs/common/runtime/module_lifetime.h"
#include "libs/common/runtime/named_object.h"
#include "libs/common/runtime/process_objects.h"

#include <cstring>

namespace CORE {

namespace {

bool signalledWithin(HANDLE object, unsigned long ms) {
    return mustNotWait() || WaitForSingleObject(object, ms) == WAIT_OBJECT_0;
}

/// Gives the exported reference something to be bound to at compile time.
union TimerLockRoom {
    constexpr TimerLockRoom() : unused{} {}
    ~TimerLockRoom() {}  // NOLINT(modernize-use-equals-default): a defaulted one would be deleted

    char unused;
    coretimer_critsec lock;
};

[[clang::no_destroy]] constinit TimerLockRoom g_timerLockRoom;
constinit std::atomic<bool> g_timerLockExists = false;

}  // namespace

coresyncObject::coresyncObject(const char* name) {
    if (!name) return;
    const size_t size = std::strlen(name) + 1;
    name_ = std::make_unique<char[]>(size);
    std::memcpy(name_.get(), name, size);
}

coresyncObject::~coresyncObject() = default;

const char* coresyncObject::Name() const noexcept {
    return name_ ? name_.get() : "<no name>";
}

corecritsec::corecritsec(const char* name) : coresyncObject(name) {
    // Not CRITICAL_SECTION_NO_DEBUG_INFO: Windows leaves that out by itself, and Wine answers the flag with a kernel
    // object for every contended lock and a kernel call for every deleted one.
    InitializeCriticalSection(&section_);
}

corecritsec::~corecritsec() {
    DeleteCriticalSection(&section_);
}

coreevent::coreevent(const char* name, SECURITY_ATTRIBUTES* sa, int initialState, bool global, int manualReset)
    : coresyncObject(name) {
    NamedObject object{name, global, sa};
    event_ = CreateEventA(object.attributes(), manualReset, initialState, object.kernelName());
    const DWORD error = GetLastError();
    if (!event_) throw coreException(error, L"Failed to create event");
    existed_ = name && error == ERROR_ALREADY_EXISTS;
}

coreevent::~coreevent() {
    CloseHandle(event_);
}

void coreevent::lock() {
    signalledWithin(event_, INFINITE);
}

void coreevent::unlock() {
    SetEvent(event_);
}

bool coreevent::trylock() {
    return signalledWithin(event_, 0);
}

bool coreevent::lock(HANDLE other, unsigned long ms) {
    const HANDLE handles[] = {event_, other};
    return mustNotWait() || WaitForMultipleObjects(std::size(handles), handles, FALSE, ms) == WAIT_OBJECT_0;
}

bool coreevent::lock(unsigned long ms) {
    return signalledWithin(event_, ms);
}

void coreevent::Reset() {
    ResetEvent(event_);
}

coremutex::coremutex(const char* name, SECURITY_ATTRIBUTES* sa, int initialOwner, bool global) : coresyncObject(name) {
    NamedObject object{name, global, sa};
    mutex_ = CreateMutexA(object.attributes(), initialOwner, object.kernelName());
    const DWORD error = GetLastError();
    if (!mutex_) {
        // The log files are guarded by a mutex, so this cannot go to the log.
        OutputDebugStringW(wstr::printf(L"pid %u: coremutex failed to create mutex with error %s",
                                        GetCurrentProcessId(), wstr::formatError(error).c_str()));
        throw coreException(error, L"Failed to create mutex");
    }
    existed_ = name && error == ERROR_ALREADY_EXISTS;
}

coremutex::~coremutex() {
    CloseHandle(mutex_);
}

void coremutex::lock() {
    signalledWithin(mutex_, INFINITE);
}

void coremutex::unlock() {
    ReleaseMutex(mutex_);
}

bool coremutex::trylock() {
    return signalledWithin(mutex_, 0);
}

bool coremutex::lock(unsigned long ms) {
    return signalledWithin(mutex_, ms);
}

constinit ProcessWide<TimerLockLifetime> g_timerLock;

TimerLockLifetime::TimerLockLifetime() {
    std::construct_at(&g_timerLockRoom.lock);
}

TimerLockLifetime::~TimerLockLifetime() {
    std::destroy_at(&g_timerLockRoom.lock);
}

}  // namespace CORE

constinit coretimer_critsec& g_timersync = CORE::g_timerLockRoom.lock;

coretimer_critsec::coretimer_critsec() {
    CORE::g_timerLockExists = true;
}

coretimer_critsec::~coretimer_critsec() {
    CORE::g_timerLockExists = false;
}

void coretimer_critsec::lock() {
    if (CORE::g_timerLockExists) corecritsec::lock();
}

void coretimer_critsec::unlock() {
    if (CORE::g_timerLockExists) corecritsec::unlock();
}
