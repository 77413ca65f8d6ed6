#include <relaymesh/corethread.h>

#include <relaymesh/corelogger.h>

#include "libs/common/runtime/deadline.h"
#include "libs/common/runtime/module_lifetime.h"

#include <algorithm>

namespace CORE {

namespace {

constexpr DWORD kWaitSliceMs = 1000;
/// A wait that lasts longer says for whom it is waiting.
constexpr DWORD kQuietWaitMs = 2000;

}  // namespace

corethreadgroup::corethreadgroup(const char* name) : name_(name) {}

corethreadgroup::~corethreadgroup() {
    if (mustNotWait()) refCount_ = 1;
}

void corethreadgroup::add(unsigned long threadId, HANDLE thread) {
    const HANDLE process = GetCurrentProcess();
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(process, thread, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        enrol(threadId, {SharedThreadHandle(duplicate, CloseHandle), thread});
    } else if (const DWORD error = GetLastError(); error != ERROR_INVALID_HANDLE) {
        corelogger::error(L"corethreadgroup::wait DuplicateHandle error=0x%X", error);
        enrol(threadId, {SharedThreadHandle(SharedThreadHandle(), thread), thread});
    }
}

void corethreadgroup::enrol(unsigned long threadId, Member member) {
    const coresync lock{lock_};
    members_.insert_or_assign(threadId, std::move(member));
}

void corethreadgroup::remove(bool closeHandle) {
    coresync lock{lock_};
    const auto entry = members_.extract(GetCurrentThreadId());
    lock.unlock();
    if (entry && closeHandle && entry.mapped().given) CloseHandle(entry.mapped().given);
}

unsigned corethreadgroup::count() const {
    const coresync lock{lock_};
    return static_cast<unsigned>(members_.size());
}

void corethreadgroup::wait(unsigned long ms) {
    const Deadline deadline{ms};
    const Deadline quiet{kQuietWaitMs};
    size_t countLogged = 0;

    while (!mustNotWait()) {
        coresync lock{lock_};
        const auto next =
            std::ranges::find_if(members_, [](auto& entry) { return entry.first != GetCurrentThreadId(); });
        if (next == members_.end()) break;
        const unsigned long threadId = next->first;
        const SharedThreadHandle thread = next->second.thread;

        wstr threadIds;
        if (quiet.expired() && countLogged != members_.size()) {
            countLogged = members_.size();
            for (const auto& [id, member] : members_) threadIds << L' ' << id;
        }
        lock.unlock();
        if (!threadIds.empty()) corelogger::trace(L"corethreadgroup::wait threadIds:%s", threadIds.c_str());

        if (WaitForSingleObject(thread.get(), std::min(deadline.remaining(), kWaitSliceMs)) == WAIT_TIMEOUT) {
            if (deadline.expired()) break;
            continue;
        }

        // A thread that was killed, or that no runnable started, has not taken itself out.
        lock.lock();
        const auto ended = members_.find(threadId);
        if (ended != members_.end() && ended->second.thread == thread) members_.erase(ended);
    }
    if (countLogged != 0) corelogger::trace(L"corethreadgroup::wait done");
}

}  // namespace CORE
