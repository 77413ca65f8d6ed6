#include "libs/common/strings/failures.h"

#include <relaymesh/coreexception.h>

namespace CORE {

constinit void (*g_crashDumpHook)() = nullptr;

namespace {

[[noreturn]] void dumpAndThrow(const wchar_t* message) {
    if (g_crashDumpHook) g_crashDumpHook();
    throw coreException(message);
}

}  // namespace

void throwOutOfMemory() {
    dumpAndThrow(L"OutOfMem");
}

void throwStringCorruption() {
    dumpAndThrow(L"CORESTRING CORRUPTION");
}

void throwStillReferenced() {
    throw coreException(L"Delete of object with RefCount");
}

}  // namespace CORE
