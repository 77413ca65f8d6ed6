#include "libs/common/runtime/thread_name.h"

#include <relaymesh/corethread.h>
#include <relaymesh/product.h>

namespace CORE {

namespace {

/// What a debugger finds behind the user pointer of a named thread's information block. It is thread-local, so a
/// host's thread leaves nothing behind, and the pointer, which others may use too, is never followed or freed.
struct NameRecord {
    static constexpr size_t kMaxLength = 254;

    char tag[5] = {'n', 'a', 'm', 'e', '='};
    uint8_t size = 1;  ///< Counts the terminator.
    char name[kMaxLength + 1] = {};
};

constinit thread_local NameRecord t_record;

void*& userPointer() {
    return reinterpret_cast<NT_TIB*>(NtCurrentTeb())->ArbitraryUserPointer;
}

}  // namespace

bool corerunnable_useThreadNames() {
    enum class Setting : uint8_t { Unread, Off, On };
    static constinit std::atomic<Setting> setting = Setting::Unread;

    if (Setting unread = Setting::Unread; setting == unread) {
        const bool on = wstr::readRegistry(productRegPath() + L"\\rmxUseThreadNames", L"1").toBool();
        setting.compare_exchange_strong(unread, on ? Setting::On : Setting::Off);
    }
    return setting == Setting::On;
}

void corerunnable_setThreadName(const char* name) {
    if (!corerunnable_useThreadNames()) return;

    NameRecord record;
    if (name) record.size += std::string_view(name).copy(record.name, NameRecord::kMaxLength);
    t_record = record;

    if (name) {
        userPointer() = &t_record;
    } else if (userPointer() == &t_record) {
        userPointer() = nullptr;
    }
}

std::string_view currentThreadName() noexcept {
    return {t_record.name, t_record.size - size_t{1}};
}

mstr corerunnable_threadName() {
    const std::string_view name = currentThreadName();
    return name.empty() ? mstr::printf("%u", GetCurrentThreadId()) : mstr(name);
}

}  // namespace CORE
