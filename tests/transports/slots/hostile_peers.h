// Peers that take authentication slots and do not finish, and what the tests of the slots share.
#pragma once

#include <cstdint>

#include "tests/support/registry_fixture.h"
#include "transports/auth_slots.h"

namespace support {

inline constexpr uint32_t kMaximum = 16;
inline const CORE::SlotShares kShares{kMaximum};

/// The slots taken in this process.
uint32_t slotsTaken();

struct SlotSettings : RegistryFixture {
    SlotSettings() { setDword(L"Node Manager\\MaxAuthenticationThreads", kMaximum); }
};

// Roles of hostile_peers.cpp:
//  markerOnly PORT ADDRESSES CALLS CLOSINGS  calls from ADDRESSES addresses of the loopback net, CALLS times from each,
//                                            sends the call marker and nothing more; says "closed N" once CLOSINGS of
//                                            the calls have been closed, or at the deadline, then stays.
//  trickle PORT                              sends the marker and a first token a byte at a time, each well within the
//                                            time limit; says "closed" once the listener has closed the connection.

}  // namespace support
