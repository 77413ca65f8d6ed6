#pragma once

#include "tests/soak/member.h"
#include "tests/soak/tally.h"

namespace soak {

inline constexpr size_t kClients = 4;

/// A process that offers one queue and, from its start, sends a random mix of requests to all the others.
class Client : public Member {
public:
    /// `number` is below `kClients`, and names the queue.
    Client(size_t number, uint16_t port, uint32_t seed);

    Tally tally();

    /// What of every way to every other process does not work, or of the direct channels to the other clients is
    /// missing: empty once all of it is there.
    std::string unreached();

    /// Returns when every request has its result.
    void stopSending();
};

}  // namespace soak
