// Operations that exercise the crash handling, the diagnostic tools, cancellation and nesting.
#include <relaymesh/corethread.h>
#include <relaymesh/crash.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <cwchar>
#include <thread>

#include "admin/system_operations.h"
#include "libs/common/runtime/fault_guard.h"

namespace CORE {
namespace {

constexpr unsigned long kDefaultDelayMs = 1000;

/// Each level of "Recursive" waits for the next, on the stack of one thread.
constexpr int kMaxRecursion = 16;

enum class CrashThread { Framework = 1, Bare = 2 };

template <class Test>
bool runTest(const wchar_t* name, Test test) {
    SysMessage(kDebug, L"SystemWorker: START TEST of %s", name);
    test();
    SysMessage(kDebug, L"SystemWorker: STOP TEST of %s", name);
    return true;
}

bool makeCrashDump(const SystemCall& /*call*/) {
    return runTest(L"MakeCrashDump", MakeCrashDump);
}

bool stackTrace(const SystemCall& /*call*/) {
    return runTest(L"LogStackTrace", LogStackTrace);
}

bool invokeDiagkit(const SystemCall& call) {
    return runTest(L"InvokeDiagkit", [&] { InvokeDiagkit(call.request.getBool(L"dumpProcess", false)); });
}

bool crash(const SystemCall& call) {
    const int kind = call.request.getInt(L"type", 0);
    const int thread = call.request.getInt(L"thread", 0);
    const auto crashOnThread = [kind, thread] {
        SysMessage(kDebug, L"Start CrashThread%d", thread);
        GenerateCrash(kind);
        SysMessage(kDebug, L"Stop  CrashThread%d", thread);
    };
    switch (static_cast<CrashThread>(thread)) {
        case CrashThread::Framework: startThread("crashthread1", crashOnThread); break;
        case CrashThread::Bare: std::thread{crashOnThread}.detach(); break;
        default: GenerateCrash(kind);
    }
    return true;
}

bool invalidArgument(const SystemCall& /*call*/) {
    SysMessage(kDebug, L"SystemWorker: START TEST of InvalidArgument");
    const std::optional<DWORD> code = guardFaults([] {
        wchar_t tooShort[10];
        static_cast<void>(wcscpy_s(tooShort, std::size(tooShort), L"more than ten characters"));
    });
    if (code) SysMessage(kDebug, L"SystemWorker: STOP TEST of InvalidArgument 0x%x", *code);
    return true;
}

bool delay(const SystemCall& call) {
    const HANDLE aborted = call.item.abortableEvent();
    if (!aborted) return false;
    WaitForSingleObject(aborted, call.number(L"MilliSeconds", kDefaultDelayMs));
    call.item.AcceptingCancel(false);
    return true;
}

bool recursive(const SystemCall& call) {
    const int count = call.request.getInt(L"count", 0);
    if (count < 0 || count > kMaxRecursion) return false;
    if (count == 0) return true;

    PropertyBag below;
    below.setInt(L"count", count - 1);
    call.relay(L"system", L"recursive", below);
    return true;
}

constexpr SystemOperation kDeveloperOperations[] = {
    {L"MakeCrashDump", makeCrashDump},
    {L"StackTrace", stackTrace},
    {L"Crash", crash},
    {L"Delay", delay},
    {L"Recursive", recursive},
    {L"InvokeDiagkit", invokeDiagkit},
    {L"InvalidArgument", invalidArgument},
};

}  // namespace

bool isDeveloperMachine() {
    return wstr::readRegistry(productRegPath() + L"\\DeveloperMachine", L"false").toBool();
}

std::span<const SystemOperation> developerOperations() {
    return kDeveloperOperations;
}

}  // namespace CORE
