// The run-time half of the compiler's buffer checks. The toolchain's own would end the process without a trace.
#include <relaymesh/api.h>

#include <ntsecapi.h>

#include <cstdint>

#include "logging/crash/crash_report.h"

extern "C" {
constinit uintptr_t __stack_chk_guard = 0;
}

namespace CORE {

// The labels are what this compiler calls the routines: for an overwritten stack cookie, and for a checked copy that
// would run past its buffer.
[[noreturn]] void __report_gsfailure() asm("__stack_chk_fail");
[[noreturn]] void __report_rangecheckfailure() asm("__chk_fail");

void __report_gsfailure() {
    reportSecurityFailure(L"__report_gsfailure");
}

void __report_rangecheckfailure() {
    reportSecurityFailure(L"__report_rangecheckfailure");
}

}  // namespace CORE

namespace {

// The cookie must not change while a frame that holds it is alive, so this cannot wait for the process-wide objects.
#pragma clang diagnostic ignored "-Wglobal-constructors"
[[gnu::constructor(101), gnu::no_stack_protector]] void randomizeStackCookie() {
    RtlGenRandom(&__stack_chk_guard, sizeof __stack_chk_guard);
}

}  // namespace
