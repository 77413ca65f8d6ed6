// Linked into the test programs that also run with the heap's front end on, as hosts run the library: it has them
// import the front end even where they link the library's objects, and in that run (RMX_HEAP_FRONT set) it ends the
// program at once when the front end stands aside, so that the run cannot pass without it.
#include <windows.h>

#include <cstdio>

extern "C" __declspec(dllimport) bool relaymeshHeapFrontIsOn();

namespace {

constexpr UINT kFrontEndOff = 3;

const bool g_checked = [] {
    if (GetEnvironmentVariableW(L"RMX_HEAP_FRONT", nullptr, 0) == 0 || relaymeshHeapFrontIsOn()) return true;
    std::fputs("the heap's front end is not on\n", stderr);
    ExitProcess(kFrontEndOff);
}();

}  // namespace
