/*
 * Asks a server for a connection through one local RPC call and turns the answer into the names
 * and the event that the client goes on with. rpcInitiateConnect composes the binding text,
 * callServer binds, calls and opens the event, and callProcedure keeps the structured exceptions
 * of the stub apart from the C++ ones. Failures in callServer travel as coreException up to
 * rpcInitiateConnect, which then returns nothing.
 */
#include <relaymesh/coreexception.h>
#include <relaymesh/log.h>

#include "initiate.h"
#include "transports/shared_memory/rpc_start_up.h"

// The stubs of both sides allocate through these.
void* __RPC_USER MIDL_user_allocate(SIZE_T size) {
    return std::malloc(size);
}

void __RPC_USER MIDL_user_free(void* memory) {
    std::free(memory);
}

namespace CORE {
namespace {

void freeBinding(RPC_BINDING_HANDLE binding) {
    RpcBindingFree(&binding);
}

/// The stub raises what goes wrong on the way, as a plain error code. A machine fault is no such code, and passes.
int filterRpcError(DWORD code, DWORD& status) {
    status = code;
    // The top bit decides: 1722 (server unavailable) has it clear and is handled here, while
    // 0xC0000005 (access violation) has it set and goes on to the outer handlers.
    return (code & ERROR_SEVERITY_WARNING) != 0 ? EXCEPTION_CONTINUE_SEARCH : EXCEPTION_EXECUTE_HANDLER;
}

// Stays a frame of its own, with plain values only, so that leaving it through the handler skips
// no destructor. A code that the server returns and one that the stub raises both come back as the
// result.
[[clang::noinline, clang::optnone]] DWORD callProcedure(handle_t binding, LONG global, LONG version, LONG* seqNo,
                                                        LONG* serverPid) {
    DWORD status = RPC_S_OK;
    __try {
        status = callRpcInitiateSharedMemory(binding, global, version, seqNo, serverPid);
    } __except (filterRpcError(_exception_code(), status)) {
    }
    return status;
}

Initiated callServer(const ServerAddress& server, const wstr& endpoint, RPC_WSTR bindingText) {
    Unique<RPC_BINDING_HANDLE, freeBinding> binding;
    if (const RPC_STATUS status = RpcBindingFromStringBindingW(bindingText, binding.put())) {
        throw coreException(status, L"failed to get RPC binding handle");
    }
    SysMessage(kDebug, L"Sending RPC initiate shared memory request, protocol=%s, endpoint=%s, clientPid=%u",
               kRpcProtocol, endpoint, GetCurrentProcessId());

    constexpr uint32_t kVersion = SharedMemConnectInfo::kRpcVersion;
    LONG seqNo = 0;
    LONG serverPid = 0;
    if (const DWORD status = callProcedure(binding.get(), server.global, kVersion, &seqNo, &serverPid)) {
        throw coreException(status, L"server initiate failed");
    }

    // The request carries no pid: the server gets it from the RPC runtime, and the names match
    // only if it is this process's.
    const mstr name = shareConnectionName(GetCurrentProcessId(), seqNo, kVersion);
    const mstr baseName = server.connectionBaseName(name);
    Initiated initiated{static_cast<uint32_t>(serverPid), baseName, openTemporaryEvent(baseName)};
    SysMessage(kDebug, L"RPC initiate shared memory request succeeded, seqString=%S, serverPid=%u", name, serverPid);
    return initiated;
}

}  // namespace

std::optional<Initiated> rpcInitiateConnect(const ServerAddress& server, bool quiet) {
    const wstr endpoint = server.rpcEndpoint();
    UniqueRpcString bindingText;
    if (const RPC_STATUS status = RpcStringBindingComposeW(nullptr, rpcText(kRpcProtocol), nullptr, rpcText(endpoint),
                                                           nullptr, bindingText.put())) {
        SysMessage(kError, L"failed to compose RPC binding string, %s", wstr::formatError(status));
        return std::nullopt;
    }
    try {
        return callServer(server, endpoint, bindingText.get());
    } catch (const coreException& e) {
        if (!quiet) {
            SysMessage(kError, L"Failed to initiate shared memory over RPC, %s.  %s", e.message(),
                       wstr::formatError(e.code()));
        }
        return std::nullopt;
    }
}

}  // namespace CORE
