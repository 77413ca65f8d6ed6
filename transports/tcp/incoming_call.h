/// What becomes of an accepted connection: its first two bytes decide whether it is a channel or somebody else's.
#pragma once

#include "libs/common/unique.h"

namespace CORE {

struct PeerAddress {
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

    sockaddr_storage storage{};
    int length = sizeof storage;
};

/// Starts the thread that sorts and authenticates the connection. Closes it when too many are at that already.
void takeIncomingCall(UniqueSocket accepted, const PeerAddress& peer);

}  // namespace CORE
