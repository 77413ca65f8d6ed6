#include <relaymesh/coretermservice.h>

#include <relaymesh/corelogger.h>
#include <relaymesh/corethread.h>

#include "libs/common/unique.h"

#include <algorithm>
#include <optional>

namespace CORE {

/// Waits for as many processes as one wait can hold. It is on its service's list for as long as it can take more.
/// The service's lock guards the processes; only the thread itself closes a handle that it may be waiting on.
class _coretermThread final : public corerunnable {  // NOLINT(bugprone-reserved-identifier)
public:
    _coretermThread(coretermservice& service, UniqueHandle signal)
        : corerunnable("coretermThread", noThreadWrapper()),
          service_(Ref<coretermservice>::share(&service)),
          signal_(std::move(signal)) {}

    [[nodiscard]] bool hasRoom() const { return processes_.size() < kCapacity; }

    void add(unsigned long pid, UniqueHandle process) {
        processes_.push_back({pid, std::move(process)});
        wake();
    }

    void wake() const { SetEvent(signal_.get()); }

    void run() override {
        for (bool listed = true; listed;) {
            const std::optional<size_t> slot = waitForAny();

            coresync lock{service_->lock_};
            const bool healthy = slot && !service_->stopped_;
            const std::optional<unsigned long> ended = healthy ? takeSlot(*slot) : std::nullopt;
            listed = healthy && !processes_.empty();
            if (!listed) leaveService();
            lock.unlock();

            if (ended) service_->terminated(*ended);
        }
    }

private:
    struct Process {
        unsigned long pid;
        UniqueHandle handle;
    };

    static constexpr size_t kSignalSlot = 0;
    static constexpr size_t kCapacity = MAXIMUM_WAIT_OBJECTS - 1;

    /// The slot that ended the wait: the signal, or 1 + the index of a process. None after a logged failure.
    std::optional<size_t> waitForAny() {
        std::vector<HANDLE> handles{signal_.get()};
        {
            const coresync lock{service_->lock_};
            for (const Process& process : processes_) handles.push_back(process.handle.get());
        }
        const DWORD slot = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
        if (slot < handles.size()) return slot;
        corelogger::error(L"termThread wait ERROR=%s", wstr::formatError(GetLastError()).c_str());
        return std::nullopt;
    }

    std::optional<unsigned long> takeSlot(size_t slot) {
        if (slot == kSignalSlot) return std::nullopt;
        const auto process = processes_.begin() + static_cast<ptrdiff_t>(slot - 1);
        const unsigned long pid = process->pid;
        processes_.erase(process);
        service_->watched_.erase(pid);
        return pid;
    }

    void leaveService() {
        for (const Process& process : processes_) service_->watched_.erase(process.pid);
        processes_.clear();
        std::erase(service_->threads_, this);
    }

    Ref<coretermservice> service_;
    UniqueHandle signal_;
    std::vector<Process> processes_;
};

coretermservice::coretermservice() = default;

coretermservice::~coretermservice() = default;

bool coretermservice::watch(unsigned long pid, HANDLE process) {
    UniqueHandle handle{process ? process : OpenProcess(SYNCHRONIZE, FALSE, pid)};
    if (!handle) {
        corelogger::error(L"coretermservice OpenProcess ERROR=%s", wstr::formatError(GetLastError()).c_str());
        return false;
    }

    const coresync lock{lock_};
    if (stopped_) {
        if (process) static_cast<void>(handle.release());
        corelogger::trace(L"coretermservice already stopped.");
        return false;
    }
    if (watched_.contains(pid)) return true;

    const auto roomy = std::ranges::find_if(threads_, &_coretermThread::hasRoom);
    _coretermThread* thread = roomy != threads_.end() ? *roomy : startWatchThread();
    if (!thread) return false;
    thread->add(pid, std::move(handle));
    watched_.insert(pid);
    return true;
}

_coretermThread* coretermservice::startWatchThread() {
    UniqueHandle signal{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    if (!signal) {
        corelogger::error(L"coretermservice CreateEvent ERROR=%s", wstr::formatError(GetLastError()).c_str());
        return nullptr;
    }
    const auto thread = makeRef<_coretermThread>(*this, std::move(signal));
    return thread->start() ? threads_.emplace_back(thread.get()) : nullptr;
}

long coretermservice::stop() {
    if (!tearingDown()) {
        const coresync lock{lock_};
        stopped_ = true;
        for (const _coretermThread* thread : threads_) thread->wake();
    }
    return Release();
}

}  // namespace CORE
