// The same exchanges without the library: nothing but the Windows calls that any way of doing them needs.
// Each function starts a partner and returns one round trip with it.
#pragma once

#include "bench/measure.h"

namespace bench {

constexpr size_t kSmallSize = 128;
constexpr size_t kBulkSize = 1024 * 1024;

/// Sets one event and waits for another, which a thread of this process sets in turn.
Action eventPingPongWithThread();

/// The same with another process, once for each 32752-byte block of `size` bytes, which pass through a shared section.
Action eventPingPongWithProcess(size_t size = 0);

/// Sends `size` bytes to another process over loopback TCP and receives a small answer.
Action tcpPingPong(size_t size);

}  // namespace bench
