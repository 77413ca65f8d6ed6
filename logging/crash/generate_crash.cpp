// Failures on demand. Everything here is wrong on purpose, so the optimiser and the sanitiser are kept out.
#include <relaymesh/crash.h>
#include <relaymesh/log.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

#include "logging/crash/crash_handlers.h"
#include "logging/crash/crash_report.h"

extern "C" void* _AddressOfReturnAddress();  // The compiler's own; <intrin.h> does not compile cleanly.
extern "C" __declspec(dllimport) void _invalid_parameter_noinfo();

#pragma clang optimize off
#pragma clang attribute push(__attribute__((no_sanitize("undefined"))), apply_to = function)

namespace CORE {
namespace {

class Abstract {
public:
    Abstract() { callWork(); }
    virtual ~Abstract() = default;

private:
    void callWork() { work(); }
    virtual void work() = 0;
};

class Concrete final : public Abstract {
    void work() override {}
};

void callPureVirtual() {
    const Concrete halfBuilt;
}

void recurse(unsigned& calls) {
    volatile char frame[256];
    frame[0] = 0;
    if (++calls != 0) recurse(calls);
}

void overflowStack() {
    unsigned calls = 0;
    recurse(calls);
    SysMessage(kInfo, L"CRASH: NO stack overflow, count=%u", calls);
}

/// Overruns a buffer as far as the end of the frame, which takes in the cookie, and then `beyond` that.
void smashFrame(size_t beyond) {
    char buffer[16];
    const char* returnAddress = static_cast<char*>(_AddressOfReturnAddress());
    std::memset(buffer, 'x', returnAddress - buffer + beyond);
}

void overwriteReturnAddress() {
    smashFrame(sizeof(void*));
}

void overrunBuffer() {
    smashFrame(0);
}

void raiseHeapCorruption() {
    RaiseException(kHeapCorruption, 0, 0, nullptr);
}

/// Not every heap notices a block that is freed twice; the fault is then raised on its behalf.
void freeTwice() {
    const HANDLE heap = HeapCreate(0, 0, 0);
    void* block = HeapAlloc(heap, 0, 64);
    HeapFree(heap, 0, block);
    HeapFree(heap, 0, block);
    RaiseException(kHeapCorruption, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void writeToBadAddress() {
    constexpr uintptr_t kUnmapped = 16;
    *reinterpret_cast<volatile int*>(kUnmapped) = 1;
}

/// The byte lies in the block's padding and in a heap of its own, so only a verifier minds.
void writePastHeapBlock() {
    constexpr size_t kSize = 9;
    const HANDLE heap = HeapCreate(0, 0, 0);
    auto* block = static_cast<volatile char*>(HeapAlloc(heap, 0, kSize));
    if (block) block[kSize] = 1;
    HeapDestroy(heap);
}

void divideByZero() {
    volatile int zero = 0;
    zero = 1 / zero;
}

struct Crash {
    const wchar_t* announcement;
    void (*provoke)();
};

/// By kind.
constexpr Crash kCrashes[] = {
    {L"CRASH: divide with 0", divideByZero},
    {nullptr, [] { ExitProcess(1); }},
    {L"CRASH: call abort", [] { std::abort(); }},
    {L"CRASH: Pure virtual function call", callPureVirtual},
    {L"CRASH: call terminate", std::terminate},
    {L"CRASH: call unexpected", onUnexpected},
    {L"CRASH: invalid argument", [] { _invalid_parameter_noinfo(); }},
    {L"CRASH: generate stack overflow", overflowStack},
    {L"CRASH: overwrite of stack return address", overwriteReturnAddress},
    {L"CRASH: buffer overrun", overrunBuffer},
    {L"CRASH: double free", freeTwice},
    {L"CRASH: call RaiseException", raiseHeapCorruption},
    {L"CRASH: access bad pointer", writeToBadAddress},
    {L"CRASH: app verifier heap corruption (disabled by default)", writePastHeapBlock},
};

}  // namespace

bool GenerateCrash(int kind) {
    const Crash& crash = kCrashes[static_cast<size_t>(kind) < std::size(kCrashes) ? kind : 0];
    if (crash.announcement) SysMessage(kInfo, L"%s", crash.announcement);
    crash.provoke();
    return true;
}

}  // namespace CORE

#pragma clang attribute pop
