// Wine's RPC server never calls an interface's security callback, impersonates every caller as an administrator, and
// does not withdraw an interface on RpcServerUnregisterIfEx. Its client can lose an endpoint for good.
#include <relaymesh/api.h>
#include <rpc.h>

#include <atomic>

#include "libs/common/unique.h"
#include "wine/stand_in.h"

namespace {

using CORE::UniqueHandle;

constexpr unsigned kMostProcedures = 8;

/// What Wine is given in place of an interface: a copy whose every procedure is dispatch(). It is never freed, because
/// a call may outlast the registration.
struct GuardedInterface {
    RPC_SERVER_INTERFACE copy;
    RPC_SERVER_INTERFACE* original;
    RPC_DISPATCH_TABLE table;
    RPC_DISPATCH_FUNCTION procedures[kMostProcedures];
    std::atomic<RPC_IF_CALLBACK_FN*> callback;
    GuardedInterface* next;
};

constinit std::atomic<GuardedInterface*> g_interfaces{};

void __RPC_STUB dispatch(PRPC_MESSAGE message) {
    const auto& guarded = *static_cast<GuardedInterface*>(message->RpcInterfaceInformation);
    RPC_IF_CALLBACK_FN* const callback = guarded.callback;
    if (callback && callback(guarded.original, message->Handle) != RPC_S_OK) RpcRaiseException(RPC_S_ACCESS_DENIED);
    guarded.original->DispatchTable->DispatchTable[message->ProcNum](message);
}

GuardedInterface& guardOf(RPC_IF_HANDLE description) {
    auto* const original = static_cast<RPC_SERVER_INTERFACE*>(description);
    for (GuardedInterface* known = g_interfaces; known; known = known->next) {
        if (known->original == original) return *known;
    }
    auto* const guarded = new GuardedInterface{*original, original};
    std::ranges::fill(guarded->procedures, dispatch);
    guarded->table = {std::min(original->DispatchTable->DispatchTableCount, kMostProcedures), guarded->procedures};
    guarded->copy.DispatchTable = &guarded->table;
    while (!g_interfaces.compare_exchange_weak(guarded->next, guarded)) {
    }
    return *guarded;
}

RPC_STATUS RPC_ENTRY registerInterface(RPC_IF_HANDLE description, UUID* type, RPC_MGR_EPV* manager, unsigned flags,
                                       unsigned maxCalls, RPC_IF_CALLBACK_FN* callback) {
    GuardedInterface& guarded = guardOf(description);
    guarded.callback = callback;
    return RMX_REAL(L"rpcrt4.dll", RpcServerRegisterIfEx)(&guarded.copy, type, manager, flags, maxCalls, nullptr);
}

RPC_STATUS RPC_ENTRY unregisterInterface(RPC_IF_HANDLE description, UUID* type, int /*rundownContextHandles*/) {
    return RpcServerUnregisterIf(&guardOf(description).copy, type, /*WaitForCallsToComplete=*/TRUE);
}

/// The caller is taken to be its process: a token that only its thread has is not seen.
RPC_STATUS RPC_ENTRY impersonateClient(RPC_BINDING_HANDLE binding) {
    unsigned long pid = 0;
    if (const RPC_STATUS status = I_RpcBindingInqLocalClientPID(binding, &pid)) return status;

    const UniqueHandle process{OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid)};
    UniqueHandle primary, token;
    const bool impersonating = process && OpenProcessToken(process.get(), TOKEN_DUPLICATE, primary.put()) &&
                               DuplicateToken(primary.get(), SecurityImpersonation, token.put()) &&
                               SetThreadToken(nullptr, token.get());
    return impersonating ? RPC_S_OK : RPC_S_NO_CONTEXT_AVAILABLE;
}

RPC_STATUS RPC_ENTRY revertToSelf() {
    return RevertToSelf() ? RPC_S_OK : static_cast<RPC_STATUS>(GetLastError());
}

/// When a server has died during a call, freeing the binding leaves its association behind, and no later binding to
/// that endpoint reaches the next server. A reset lets go of the association first.
RPC_STATUS RPC_ENTRY freeBinding(RPC_BINDING_HANDLE* binding) {
    if (*binding) RpcBindingReset(*binding);
    return RMX_REAL(L"rpcrt4.dll", RpcBindingFree)(binding);
}

}  // namespace

RMX_REPLACE(RpcBindingFree, freeBinding);
RMX_REPLACE(RpcServerRegisterIfEx, registerInterface);
RMX_REPLACE(RpcServerUnregisterIfEx, unregisterInterface);
RMX_REPLACE(RpcImpersonateClient, impersonateClient);
RMX_REPLACE(RpcRevertToSelf, revertToSelf);
