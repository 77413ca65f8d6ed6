/// The front end that the build of the library that runs here puts before the C runtime's heap, for the whole process,
/// as the heap of Windows has one: blocks of up to 1 KiB come from caches that each thread keeps (small_blocks.h).
///
/// It is a module of its own, which the library imports, so that it is loaded first, and which pins itself, so that the
/// code that the C runtime's heap functions now jump to stays as long as the process. When it loads, it replaces the
/// start of each of those functions with a jump to its own; every module of the process then gets and frees its blocks
/// here, `malloc`, `new` and the buffers of texts alike, and any module may free what another one got. Larger blocks,
/// and those that were made before it came, are the heap's, and go to it as before.
///
/// It stands aside, and changes nothing, while Wine checks the heap (WINEDEBUG turns on its channel "heap"), since that
/// check cannot see its blocks; and, with a line on the standard error and to a debugger, when the start of one of
/// those functions holds bytes that it may not replace (prologue.h), such as a jump of another copy of this module,
/// or when the processor cannot change 16 bytes at once (small_blocks.h).
#pragma once

#include <cstddef>

/// The bytes of the blocks that the front end has given out and that are not yet freed, which no walk of the heaps
/// sees; 0 when it stands aside. For the measures of memory of the tests and benchmarks.
extern "C" __declspec(dllexport) size_t relaymeshHeapFrontBytesInUse();

/// The bytes that the front end has committed: the spans that serve a size, whose blocks are given out, kept by a
/// thread or free, and a few kept for the next; 0 when it stands aside.
extern "C" __declspec(dllexport) size_t relaymeshHeapFrontBytesCommitted();

/// Whether the C runtime's heap functions lead to the front end.
extern "C" __declspec(dllexport) bool relaymeshHeapFrontIsOn();
