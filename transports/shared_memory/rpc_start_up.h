/// Asking for a connection by local RPC, which tells the server for certain which process and user ask.
#pragma once

#include <relaymesh/api.h>
#include <rpc.h>

#include "libs/common/unique.h"
#include "transports/shared_memory/rendezvous.h"

namespace CORE {

/// Nothing when the server cannot be reached or refuses; unless `quiet`, the log says why.
std::optional<Initiated> rpcInitiateConnect(const ServerAddress& server, bool quiet);

/// Both are called under the listeners' lock.
bool startRpcListener(const ServerAddress& address);
void stopRpcListener();

inline void freeRpcString(RPC_WSTR text) {
    RpcStringFreeW(&text);
}
using UniqueRpcString = Unique<RPC_WSTR, freeRpcString>;

/// The RPC runtime has a character type of its own, and changes no text that it is given.
inline RPC_WSTR rpcText(const wchar_t* text) {
    return reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(text));
}

}  // namespace CORE
