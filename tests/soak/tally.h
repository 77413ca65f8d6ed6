#pragma once

#include <array>
#include <cstdint>
#include <iterator>

namespace soak {

enum class Way { InProcess, SharedMemory, Direct, Tcp, Relayed };
inline constexpr const char* kWayNames[] = {"in process", "shared memory", "direct", "tcp", "tcp, relayed"};

enum class Outcome { Answered, Refused, TimedOut, Cancelled, PeerGone };
inline constexpr const char* kOutcomeNames[] = {"answered", "refused", "timed out", "cancelled", "peer gone"};

/// The requests that have ended, for each way and outcome.
using Tally = std::array<std::array<uint64_t, std::size(kOutcomeNames)>, std::size(kWayNames)>;

}  // namespace soak
