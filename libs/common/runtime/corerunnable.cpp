#include <relaymesh/corethread.h>

#include <relaymesh/corelogger.h>

#include "libs/common/runtime/module_lifetime.h"
#include "libs/common/runtime/process_objects.h"
#include "libs/common/runtime/thread_runtime.h"

#include <process.h>

namespace CORE {

namespace {

// The address of an imported function is not a constant.
uintptr_t beginThread(void* security, unsigned stackSize, unsigned(__stdcall* entry)(void*), void* argument,
                      unsigned flags, unsigned* threadId) {
    return _beginthreadex(security, stackSize, entry, argument, flags, threadId);
}

corethreadwrapper* chooseWrapper(corethreadwrapper* wanted) {
    if (wanted == noThreadWrapper()) return nullptr;
    return wanted ? wanted : corerunnable_defaultThreadWrapper;
}

const char* chooseName(const char* name, const corethreadgroup* group) {
    return (name && *name) || !group ? name : group->name();
}

wstr nameForTrace(const mstr& name) {
    return name.empty() ? wstr(L"UNNAMED") : name._wstr();
}

unsigned countOf(const corethreadgroup* group) {
    return group ? group->count() : 0;
}

unsigned othersIn(const corethreadgroup* group) {
    const unsigned count = countOf(group);
    return count ? count - 1 : 0;
}

}  // namespace

constinit BeginThreadFunction corerunnable_beginthreadex = beginThread;
constinit bool corerunnable_traceThreads = false;

corerunnable::corerunnable(const char* name, corethreadwrapper* wrapper, corethreadgroup* group, int priority,
                           bool dropRefsAtDelete)
    : name_(chooseName(name, group)),
      wrapper_(Ref<corethreadwrapper>::share(chooseWrapper(wrapper))),
      group_(Ref<corethreadgroup>::share(group)),
      priority_(priority),
      dropRefsAtDelete_(dropRefsAtDelete) {}

corerunnable::~corerunnable() {
    if (wrapper_.get() == threadwrapper_deconstructed) static_cast<void>(wrapper_.detach());
    if (dropRefsAtDelete_ || mustNotWait()) refCount_ = 1;
}

bool corerunnable::start() {
    pinModule();

    // Held until the new thread is on record, so that a second start or a wait sees all of it or nothing.
    coresync lock{threadLock_};
    if (running_) {
        lock.unlock();
        corelogger::error(L"corerunnable: ONLY ONE THREAD ALLOWED WHEN NO GROUP, name=%s", name_._wstr().c_str());
        SetLastError(ERROR_BUSY);
        return false;
    }
    // A pool starts threads under its group's lock, which the launch takes too.
    if (group_) lock.unlock();

    const DWORD error = launch();
    lock.unlock();
    if (error == ERROR_SUCCESS) return true;
    corelogger::error(L"corerunnable: FAILED TO CREATE THREAD, name=%s", name_._wstr().c_str());
    SetLastError(error);
    return false;
}

unsigned long corerunnable::launch() {
    auto threadsReference = Ref<corerunnable>::share(this);
    unsigned id = 0;
    const uintptr_t created = corerunnable_beginthreadex(nullptr, 0, threadEntry, this, CREATE_SUSPENDED, &id);
    if (!created) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    static_cast<void>(threadsReference.detach());

    const SharedThreadHandle thread(reinterpret_cast<HANDLE>(created),
                                    CloseHandle);  // NOLINT(performance-no-int-to-ptr)
    if (group_) {
        group_->enrol(id, {thread});
    } else {
        thread_ = thread;
        threadId_ = id;
        running_ = true;
    }
    if (corethreadgroup* all = corerunnable_allThreadsGroup::instance()) all->enrol(id, {thread});
    ResumeThread(thread.get());
    return ERROR_SUCCESS;
}

unsigned corerunnable::threadEntry(void* runnable) {
    auto self = Ref<corerunnable>::adopt(static_cast<corerunnable*>(runnable));
    self->runOnThisThread();

    // Whoever waits for this thread should not also wait for a time slice.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    Sleep(0);

    // The shutdown of all threads also waits for the destructor that this release may run.
    self->retireThisThread();
    self.reset();
    if (corethreadgroup* all = corerunnable_allThreadsGroup::instance()) {
        // First: a shutdown that finds the group without this thread finds it among those leaving.
        g_threadRuntime->leaving.enterCallingThread();
        all->remove();
    }
    return 0;
}

void corerunnable::runOnThisThread() {
    constexpr const wchar_t* kModule = L"threads";

    applyThreadAffinity();
    if (!name_.empty()) corerunnable_setThreadName(name_);
    if (corerunnable_traceThreads) {
        corelogger::log(kModule, corelogger::levelTrace, L"Begin '%s', count=%u, wrapper=0x%p, group=0x%p",
                        nameForTrace(name_).c_str(), countOf(corerunnable_allThreadsGroup::instance()), wrapper_.get(),
                        group_.get());
    }
    if (priority_ != 0) SetThreadPriority(GetCurrentThread(), priority_);

    if (wrapper_) {
        wrapper_->run(this);
    } else {
        run();
    }

    if (!name_.empty()) corerunnable_setThreadName(nullptr);
    if (corerunnable_traceThreads) {
        corelogger::log(kModule, corelogger::levelTrace, L"End '%s', count=%u, group=%u", nameForTrace(name_).c_str(),
                        othersIn(corerunnable_allThreadsGroup::instance()), othersIn(group_.get()));
    }
}

void corerunnable::retireThisThread() {
    if (group_) {
        group_->remove();
        return;
    }
    const coresync lock{threadLock_};
    running_ = false;
}

unsigned long corerunnable::threadId() const {
    const coresync lock{threadLock_};
    return running_ ? threadId_ : 0;
}

bool corerunnable::waitForThread(unsigned long ms) const {
    if (group_) {
        corelogger::error(L"corerunnable: ERROR: WAIT WHEN IN GROUP, name=%s", name_._wstr().c_str());
        return false;
    }
    coresync lock{threadLock_};
    // The thread has retired by the time it runs the destructor.
    if (threadId_ == GetCurrentThreadId()) return !running_;
    const SharedThreadHandle thread = thread_;
    lock.unlock();
    return !thread || mustNotWait() || WaitForSingleObject(thread.get(), ms) == WAIT_OBJECT_0;
}

bool corerunnable_waitThread(corerunnable* runnable, unsigned long ms) {
    return !runnable || runnable->waitForThread(ms);
}

corerun::corerun(const char* name, Function function, void* argument, corethreadwrapper* wrapper,
                 corethreadgroup* group, int priority)
    : corerunnable(name, wrapper, group, priority), argument_(argument), function_(function) {}

void corerun::run() {
    function_(argument_);
}

bool corerun_startThread(const char* name, corerun::Function function, void* argument, corethreadwrapper* wrapper,
                         corethreadgroup* group, int priority) {
    return makeRef<corerun>(name, function, argument, wrapper, group, priority)->start();
}

}  // namespace CORE
