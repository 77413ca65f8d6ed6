// The run-time half of the compiler's buffer checks. The toolchain's own would end the process without a trace.
#include <relaymesh/api.h>

#include <ntsecapi.h>

#include <cstdint>

#include "logging/crash/crash_report.h"

extern "C" {

constinit uintptr_t __stack_chk_guard = 0;

/// Called by a function that finds its stack cookie overwritten.
[[noreturn]] void __stack_chk_fail() {
    CORE::reportSecurityFailure(L"__report_gsfailure");
}

/// Called by a checked copy that would run past its buffer.
[[noreturn]] void __chk_fail() {
    CORE::reportSecurityFailure(L"__report_rangecheckfailure");
}

}  // extern "C"

namespace {

// The cookie must not change while a frame that holds it is alive, so this cannot wait for the process-wide objects.
#pragma clang diagnostic ignored "-Wglobal-constructors"
[[gnu::constructor(101), gnu::no_stack_protector]] void randomizeStackCookie() {
    RtlGenRandom(&__stack_chk_guard, sizeof __stack_chk_guard);
}

}  // namespace
