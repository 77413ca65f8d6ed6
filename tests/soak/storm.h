#pragma once

#include <cstdint>

namespace soak {

/// Has a node manager and its clients exchange at least `requests` requests, and meanwhile kills one of them, and
/// starts it again, `kills` times. The seed decides the requests and the victims; the timing is the machine's.
void runStorm(uint64_t requests, unsigned kills, uint32_t seed);

}  // namespace soak
