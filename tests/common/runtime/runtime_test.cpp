#include "tests/common/runtime/runtime_test.h"

#include <relaymesh/corethread.h>

#include <algorithm>

using namespace CORE;

namespace {

// Never destroyed: threads may log while the program exits.
Journal<std::string>& g_log = *new Journal<std::string>;

BeginThreadFunction g_realBeginThread = nullptr;

void collect(const wchar_t*, corelogger::logLevel level, const wchar_t* format, va_list arguments) {
    const char mark = level <= corelogger::levelTrace ? "?EIDT"[level] : '?';
    g_log.add(std::string{mark, ' '} + utf8(wstr::vprintf(format, arguments)));
}

uintptr_t refuseThread(void*, unsigned, unsigned (*)(void*), void*, unsigned, unsigned*) {
    SetLastError(ERROR_TOO_MANY_TCBS);
    return 0;
}

}  // namespace

void RuntimeTest::isolate() {
    corelogExternal = collect;
    g_runtimeHooks = {};
    g_log.clear();
}

std::vector<std::string> RuntimeTest::logLines() {
    return g_log.entries();
}

size_t RuntimeTest::logged(const std::string& text) {
    return std::ranges::count_if(logLines(), [&](const std::string& line) { return line.find(text) != line.npos; });
}

NoNewThreads::NoNewThreads() {
    g_realBeginThread = std::exchange(corerunnable_beginthreadex, refuseThread);
}

NoNewThreads::~NoNewThreads() {
    corerunnable_beginthreadex = g_realBeginThread;
}

void accessBadAddress() {
    static volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}
