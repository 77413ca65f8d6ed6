#pragma once

namespace soak {

/// Requires that threads, handles and heap are where they were after so many connects and closes of each kind of
/// channel, and after so many runs of the framework as a client and as a node manager.
void checkLevels(unsigned connects, unsigned cycles);

}  // namespace soak
