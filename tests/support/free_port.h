#pragma once

#include <cstdint>

namespace support {

/// Starts Windows Sockets for the rest of the program.
void startSockets();

/// A TCP port that nobody listens on. Ports belong to the machine, not to the prefix, so it lies below the range that
/// the system hands out by itself and stays reserved against other test programs until this one ends.
uint16_t freePort();

}  // namespace support
