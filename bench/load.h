// Many clients at once, each asking as fast as its answers come.
#pragma once

#include <vector>

#include "bench/mesh.h"

namespace bench {

struct Load {
    double perSecond;             ///< answered requests, over all clients
    Timing all;                   ///< of every round trip of every client
    std::vector<Timing> clients;  ///< each client's own round trips

    /// The longest wait that one client in a hundred meets, in medians of all: a starved client shows here.
    double worstWait() const;
};

/// `clients` clients spread evenly over `processes` processes, this one alone when that is 1.
Load measureLoad(const Mesh& mesh, Way way, int clients, int processes);

}  // namespace bench
