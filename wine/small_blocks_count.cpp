// For the measures of the tests and benchmarks: a host of the library that runs here can count its small blocks too,
// which no heap walk sees. Never in the shipping DLL.
#include "libs/common/runtime/small_blocks.h"

extern "C" __declspec(dllexport) size_t relaymeshSmallBlocksInUse() {
    return CORE::small_blocks::bytesInUse();
}
