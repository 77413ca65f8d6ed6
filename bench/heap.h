#pragma once

namespace bench {

/// Millions of `malloc` and `free` calls a second, over all threads, when that many threads do nothing else: each
/// keeps 64 blocks of 16 to 216 bytes and replaces one at a time.
double measureHeap(int threads);

}  // namespace bench
