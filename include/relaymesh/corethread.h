/// Threads: runnables, the groups that wait for them, the wrappers they run in, their names, and the shutdown of
/// them all.
///
/// Layer: common
/// Ownership and threading: a running thread holds a reference on its runnable, so the creator may let go right
/// after `start`. A runnable holds references on its wrapper and its group. Everything is usable from any thread.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coreref.h>
#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace CORE {

class corerunnable;

/// A thread handle that is closed when the last runnable, group or waiter lets go of it.
using SharedThreadHandle = std::shared_ptr<void>;

/// A set of threads that can be counted and waited for. The group owns the handles that it lists.
class RMX_API corethreadgroup : public coreref {
public:
    /// `name` is given to members that have none of their own.
    explicit corethreadgroup(const char* name = nullptr);
    corethreadgroup(const corethreadgroup&) = delete;
    corethreadgroup& operator=(const corethreadgroup&) = delete;
    ~corethreadgroup() override;

    /// Enters a thread that no runnable started. The group keeps a duplicate of `thread`.
    void add(unsigned long threadId, HANDLE thread);
    /// Takes the calling thread out, if it is listed. With `closeHandle` the handle given to `add` is closed too.
    void remove(bool closeHandle = false);
    [[nodiscard]] unsigned count() const;
    /// Waits until every member but the calling thread has ended, or for `ms`. Do not hold the group's lock.
    void wait(unsigned long ms = INFINITE);

    /// Empty when the group has no name.
    [[nodiscard]] const char* name() const noexcept { return name_.c_str(); }
    /// While this is held no member joins or leaves, so a pool may use it as its own lock.
    [[nodiscard]] corecritsec& groupLock() const noexcept { return lock_; }

private:
    friend class corerunnable;

    struct Member {
        SharedThreadHandle thread;
        HANDLE given = nullptr;  ///< What `add` was called with.
    };

    void enrol(unsigned long threadId, Member member);

    mstr name_;
    std::map<unsigned long, Member> members_;
    mutable corecritsec lock_;
};

/// Surrounds the work of a thread.
class RMX_API corethreadwrapper : public coreref {
public:
    /// Runs on the new thread and calls `runnable->run()`.
    virtual void run(corerunnable* runnable) = 0;
};

/// The default wrapper: installs crash reporting, initialises COM, and logs whatever escapes the work, machine
/// faults included, after which the thread ends normally.
class RMX_API threadwrapper : public corethreadwrapper {
public:
    ~threadwrapper() override;
    void run(corerunnable* runnable) override;
};

/// Pass this as a runnable's wrapper to run its work bare.
[[nodiscard]] inline corethreadwrapper* noThreadWrapper() noexcept {
    return reinterpret_cast<corethreadwrapper*>(intptr_t{-1});  // NOLINT(performance-no-int-to-ptr)
}

/// Work that runs on a thread of its own. In a group it may run on any number of threads at once; without one,
/// on one at a time.
class RMX_API corerunnable : public coreref {
public:
    /// A null `wrapper` means `corerunnable_defaultThreadWrapper`; `priority` 0 leaves the thread's alone.
    /// `dropRefsAtDelete` permits destruction while references are still out.
    explicit corerunnable(const char* name = nullptr, corethreadwrapper* wrapper = nullptr,
                          corethreadgroup* group = nullptr, int priority = 0, bool dropRefsAtDelete = false);
    corerunnable(const corerunnable&) = delete;
    corerunnable& operator=(const corerunnable&) = delete;
    ~corerunnable() override;

    virtual void run() = 0;

    /// Starts one more thread, which is a member of the group when this returns. A failure is logged, and leaves
    /// the system error as the last error.
    bool start();

    /// Empty when the runnable has no name.
    [[nodiscard]] const char* threadName() const noexcept { return name_.c_str(); }
    /// The running thread of a runnable without a group; otherwise 0.
    [[nodiscard]] unsigned long threadId() const;
    /// See `corerunnable_waitThread`.
    bool waitForThread(unsigned long ms = INFINITE) const;

private:
    static unsigned __stdcall threadEntry(void* runnable);
    unsigned long launch();
    void runOnThisThread();
    void retireThisThread();

    mstr name_;
    Ref<corethreadwrapper> wrapper_;
    Ref<corethreadgroup> group_;
    int priority_;
    bool dropRefsAtDelete_;

    mutable corecritsec threadLock_;  ///< Guards the latest thread of a runnable without a group.
    SharedThreadHandle thread_;
    unsigned long threadId_ = 0;
    bool running_ = false;
};

/// A runnable that calls a function with an argument.
class RMX_API corerun : public corerunnable {
public:
    using Function = void (*)(void* argument);

    corerun(const char* name, Function function, void* argument, corethreadwrapper* wrapper = nullptr,
            corethreadgroup* group = nullptr, int priority = 0);

    void run() override;

private:
    void* argument_;
    Function function_;
};

/// Starts a `corerun` and lets go of it.
RMX_API bool corerun_startThread(const char* name, corerun::Function function, void* argument,
                                 corethreadwrapper* wrapper = nullptr, corethreadgroup* group = nullptr,
                                 int priority = 0);

/// Runs `work()` on a new thread, in the default wrapper. Returns the runnable, which owns `work`, or null when
/// the thread did not start.
template <class Work>
Ref<corerunnable> startThread(const char* name, Work work, corethreadgroup* group = nullptr) {
    class Runnable final : public corerunnable {
    public:
        Runnable(const char* name, Work&& work, corethreadgroup* group)
            : corerunnable(name, nullptr, group), work_(std::move(work)) {}
        void run() override { work_(); }

    private:
        Work work_;
    };
    auto runnable = Ref<corerunnable>::adopt(new Runnable(name, std::move(work), group));
    return runnable->start() ? runnable : Ref<corerunnable>{};
}

/// True when the runnable has no thread, or its thread ended within `ms` and so has let go of the runnable.
/// False for the calling thread itself and, with an error line, for a runnable in a group.
RMX_API bool corerunnable_waitThread(corerunnable* runnable, unsigned long ms = INFINITE);

/// The group of every thread that a runnable started.
class RMX_API corerunnable_allThreadsGroup final : public corethreadgroup {
public:
    corerunnable_allThreadsGroup();
    ~corerunnable_allThreadsGroup() override;

    /// The one instance; null before the library has loaded and after it has unloaded.
    [[nodiscard]] static corerunnable_allThreadsGroup* instance() noexcept;
};

/// Has `callback` run once by the next `corerunnable_shutdownAll`. Refused while that is in progress.
RMX_API bool corerunnable_addExitCallback(void (*callback)());

/// Runs the exit callbacks in the order they were added, then waits, up to `ms` in all, until every other thread has
/// left the all-threads group and each one that a runnable started has ended. Returns how many are still in the group.
/// Not under the loader lock, nor with INFINITE while a thread's end may never finish: a thread needs that lock to end.
/// May be called again.
RMX_API unsigned corerunnable_shutdownAll(unsigned long ms);

/// The "rmxUseThreadNames" setting, read once.
RMX_API bool corerunnable_useThreadNames();
/// Names the calling thread (UTF-8, cut at 254 bytes); null takes the name away.
RMX_API void corerunnable_setThreadName(const char* name);
/// The calling thread's name, or its id in decimal.
RMX_API mstr corerunnable_threadName();

/// Reads "rmxThreadAffinityMask" into `corerunnable_threadAffinity` and applies it to the calling thread.
RMX_API void corerunnable_initThreadAffinity();

using BeginThreadFunction = uintptr_t (*)(void* security, unsigned stackSize, unsigned(__stdcall* entry)(void*),
                                          void* argument, unsigned flags, unsigned* threadId);

/// Creates every thread; `_beginthreadex` unless the host replaces it before threads start.
RMX_API extern BeginThreadFunction corerunnable_beginthreadex;
/// The wrapper of runnables that name none.
RMX_API extern corethreadwrapper* corerunnable_defaultThreadWrapper;
/// The library's own default wrapper once it has been destroyed, so that late runnables leave it alone.
RMX_API extern corethreadwrapper* threadwrapper_deconstructed;
/// Whether the beginning and end of every thread are traced.
RMX_API extern bool corerunnable_traceThreads;

inline constexpr uint32_t kThreadAffinityUnread = 0xFFFFFFFF;
/// The affinity mask of new threads: 0 for none, `kThreadAffinityUnread` until the first thread has read it.
RMX_API extern uint32_t corerunnable_threadAffinity;

}  // namespace CORE
