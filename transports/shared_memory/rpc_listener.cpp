/*
 * Accepts connection requests over local RPC. startRpcListener opens the endpoint, then registers
 * the interface; from then on the runtime uses rpcSecurityCallback to admit or refuse callers and
 * RpcInitiateSharedMemory to serve them. acceptCaller takes the pid and the SID from the runtime
 * rather than from the arguments, numbers the request and hands it to AcceptSharedMemoryConnect.
 * Calls share the three atomics below with starting and stopping. Failures travel inside as
 * coreException, and the two entry points for the runtime turn them into status codes.
 */
#include <relaymesh/coreexception.h>
#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>

#include <atomic>

#include "initiate.h"
#include "libs/common/runtime/module_lifetime.h"
#include "libs/common/runtime/sid.h"
#include "messaging/messaging_state.h"
#include "messaging/node_manager_settings.h"
#include "transports/shared_memory/accept.h"
#include "transports/shared_memory/rpc_start_up.h"
#include "transports/shared_memory/shared_protect.h"

namespace CORE {
namespace {

constexpr int kMostCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
// RPC_IF_AUTOLISTEN makes the interface take calls as soon as it is registered, without
// RpcServerListen. The other two flags have the runtime turn away unauthenticated and remote
// callers.
constexpr unsigned kInterfaceFlags = RPC_IF_AUTOLISTEN | RPC_IF_ALLOW_SECURE_ONLY | RPC_IF_ALLOW_LOCAL_ONLY;

// The procedure takes no lock, because stopping waits for its calls under the listeners' lock.
constinit std::atomic<bool> g_started{};
constinit std::atomic<ServerAddress> g_address{};
// Counted up before use, so the first number is 1. A request that fails afterwards leaves a gap.
constinit std::atomic<uint32_t> g_lastSeqNo{};

/// Acts as the caller until revert(), or the end of the scope.
class CallerImpersonation {
public:
    explicit CallerImpersonation(RPC_BINDING_HANDLE binding) {
        if (const RPC_STATUS status = RpcImpersonateClient(binding)) {
            throw coreException(status, L"failed to impersonate client");
        }
    }
    CallerImpersonation(const CallerImpersonation&) = delete;
    CallerImpersonation& operator=(const CallerImpersonation&) = delete;
    // Also tries once more after a revert() that threw, because active_ is still set then.
    ~CallerImpersonation() {
        if (active_) RpcRevertToSelf();
    }

    // Unlike the destructor, this reports a failure, so code that must not go on as the caller
    // calls it explicitly.
    void revert() {
        if (const RPC_STATUS status = RpcRevertToSelf()) throw coreException(status, L"failed to revert to self");
        active_ = false;
    }

private:
    bool active_ = true;
};

struct AdmittedGroup {
    WELL_KNOWN_SID_TYPE type;
    const wchar_t* sidFailure;
    const wchar_t* checkFailure;
};

constexpr AdmittedGroup kAdmittedGroups[] = {
    {WinLocalSid, L"failed to create local sid", L"local membership check failed"},
    {WinLocalSystemSid, L"failed to create system sid", L"system membership check failed"},
    {WinBuiltinAdministratorsSid, L"failed to create admins sid", L"admins membership check failed"},
};

// Must run while the caller is impersonated: the null token makes CheckTokenMembership look at the
// thread's impersonation token. A check that cannot be made throws instead of counting as "not a
// member".
bool threadBelongsTo(const AdmittedGroup& group) {
    Sid sid;
    BOOL member = FALSE;
    if (!sid.makeWellKnown(group.type)) throw coreException(GetLastError(), group.sidFailure);
    if (!CheckTokenMembership(nullptr, sid.get(), &member)) throw coreException(GetLastError(), group.checkFailure);
    return member;
}

/// A failure without a code must not pass for success.
DWORD statusOf(const coreException& e) {
    return e.code() != ERROR_SUCCESS ? e.code() : ERROR_INVALID_FUNCTION;
}

RPC_STATUS RPC_ENTRY rpcSecurityCallback(RPC_IF_HANDLE /*interface*/, void* binding) {
    try {
        // Lives inside the try block, so the thread has its own identity back before the handler
        // writes to the log.
        const CallerImpersonation asCaller{binding};
        if (std::ranges::any_of(kAdmittedGroups, threadBelongsTo)) return RPC_S_OK;
        throw coreException(ERROR_ACCESS_DENIED, L"access denied");
    } catch (const coreException& e) {
        SysMessage(kError, L"Failed to authenticate RPC shared memory listener client, %s.  %s", e.message(),
                   wstr::formatError(e.code()));
        return static_cast<RPC_STATUS>(statusOf(e));
    }
}

wstr callerSidText(RPC_BINDING_HANDLE binding) {
    CallerImpersonation asCaller{binding};
    const UniqueTokenUser user{coreportable::getTokenInfoFromThread(nullptr)};
    if (!user) throw coreException(ERROR_OUTOFMEMORY, L"failed to get token info");
    if (!user->User.Sid) throw coreException(ERROR_INVALID_DATA, L"SID missing from client token");
    wstr text = coreportable::convertSidToStringSid(user->User.Sid);
    if (text.empty()) throw coreException(ERROR_OUTOFMEMORY, L"failed convert SID to string");
    // The text is handed out only once the thread has dropped the caller's identity; if that
    // fails, the request fails too.
    asCaller.revert();
    return text;
}

/// Returns the sequence number of the connection.
uint32_t acceptCaller(RPC_BINDING_HANDLE binding, uint32_t global, uint32_t version) {
    // The endpoint stays open for the life of the process, and a call may be under way while the listener stops.
    if (!g_started || g_messaging->isShuttingDown()) {
        throw coreException(RPC_S_SERVER_UNAVAILABLE, L"listener not started");
    }
    unsigned long pid = 0;
    if (const RPC_STATUS status = I_RpcBindingInqLocalClientPID(binding, &pid)) {
        throw coreException(status, L"failed to get caller PID");
    }
    const uint32_t seqNo = ++g_lastSeqNo;
    SysMessage(kDebug, L"Received RPC initiate shared memory request, clientPid=%u, seqNo=%u, global=%u, version=%u",
               pid, seqNo, global, version);

    // The SID is fetched while the argument is built, so the impersonation is over before
    // AcceptSharedMemoryConnect runs.
    if (!AcceptSharedMemoryConnect(g_address, {seqNo, pid, global, version, callerSidText(binding)})) {
        throw coreException(ERROR_INVALID_FUNCTION, L"failed to accept connection");
    }
    SysMessage(kDebug, L"RPC initiated shared memory request succeeded, clientPid=%u, seqNo=%u", pid, seqNo);
    return seqNo;
}

// Turns a status into a bool and logs `failure` for anything but RPC_S_OK, so that calls can be
// chained in conditions.
bool succeeded(RPC_STATUS status, const wchar_t* failure) {
    if (status != RPC_S_OK) SysMessage(kError, L"%s, %s", failure, wstr::formatError(status));
    return status == RPC_S_OK;
}

void freeBindingVector(RPC_BINDING_VECTOR* bindings) {
    RpcBindingVectorFree(&bindings);
}

/// The binding of `endpoint` among those of this process; null, after a line in the log, when there is none.
RPC_BINDING_HANDLE findBinding(const RPC_BINDING_VECTOR& bindings, const wstr& endpoint) {
    const auto is = [](const UniqueRpcString& part, const wchar_t* text) {
        return wstr::equalsi(reinterpret_cast<const wchar_t*>(part.get()), text);
    };
    for (const RPC_BINDING_HANDLE binding : std::span{&bindings.BindingH[0], bindings.Count}) {
        UniqueRpcString text, protocol, name;
        if (!succeeded(RpcBindingToStringBindingW(binding, text.put()), L"Failed convert binding to string") ||
            !succeeded(RpcStringBindingParseW(text.get(), nullptr, protocol.put(), nullptr, name.put(), nullptr),
                       L"Failed to parse binding to string")) {
            return nullptr;
        }
        if (is(protocol, kRpcProtocol) && is(name, endpoint)) return binding;
    }
    succeeded(RPC_S_NO_BINDINGS, L"Failed to find LRPC binding vector");
    return nullptr;
}

bool openEndpoint(const wstr& endpoint, unsigned maxCalls) {
    // An earlier run of this process leaves the endpoint open. If it is another process's, no binding is found below.
    const RPC_STATUS status = RpcServerUseProtseqEpW(rpcText(kRpcProtocol), maxCalls, rpcText(endpoint), nullptr);
    if (status != RPC_S_OK && status != RPC_S_DUPLICATE_ENDPOINT) {
        SysMessage(kError, L"Failed to set RPC protocol sequence, protocol=%s, endpoint=%s.  %s", kRpcProtocol,
                   endpoint, wstr::formatError(status));
        return false;
    }
    Unique<RPC_BINDING_VECTOR*, freeBindingVector> bindings;
    if (!succeeded(RpcServerInqBindings(bindings.put()), L"Failed to get RPC binding vector")) return false;

    // Only this endpoint is registered, not others that the process may have open. The handle
    // still belongs to `bindings`, so `own` is not freed and must not outlive it. When the handle
    // is null, findBinding has already logged the reason.
    RPC_BINDING_VECTOR own{1, {findBinding(*bindings.get(), endpoint)}};
    return own.BindingH[0] && succeeded(RpcEpRegisterW(SharedMemInitiate_v1_0_s_ifspec, &own, nullptr, nullptr),
                                        L"Failed to register RPC endpoint");
}

}  // namespace

bool startRpcListener(const ServerAddress& address) {
    // A repeated start keeps the address of the first, even when it is given another one.
    if (g_started) {
        SysMessage(kInfo, L"RPC shared memory listener already started");
        return true;
    }
    const wstr endpoint = address.rpcEndpoint();
    const int configured = nodeManagerSetting(L"rpcMaxCalls", L"0").toInt();
    // A setting out of range falls back to the runtime's default of 1234: 500 is kept, while 0, -1
    // and 2000 all give 1234.
    const auto maxCalls = static_cast<unsigned>(configured >= 1 && configured <= kMostCalls ? configured : kMostCalls);
    SysMessage(kDebug, L"Starting RPC shared memory listener, protocol=%s, endpoint=%s, maxCalls=%u", kRpcProtocol,
               endpoint, maxCalls);
    if (!openEndpoint(endpoint, maxCalls)) return false;

    // The first call may come before the registration has returned.
    pinModule();
    // The address is stored before the flag, because acceptCaller reads it once it has seen
    // g_started true. The flag goes up before the registration so that an early call is not
    // refused, and a failed registration takes it down again.
    g_address = address;
    g_started = true;
    g_started = succeeded(RpcServerRegisterIfEx(SharedMemInitiate_v1_0_s_ifspec, nullptr, nullptr, kInterfaceFlags,
                                                maxCalls, rpcSecurityCallback),
                          L"Failed to register/start RPC interface");
    if (g_started) SysMessage(kInfo, L"Started RPC shared memory listener");
    return g_started;
}

void stopRpcListener() {
    if (!g_started) {
        SysMessage(kInfo, L"RPC shared memory listener not started");
        return;
    }
    SysMessage(kInfo, L"Stopping RPC shared memory listener");
    // When unregistering fails, the flag stays true, so acceptCaller goes on accepting and a later
    // stop tries again.
    g_started = !succeeded(RpcServerUnregisterIfEx(SharedMemInitiate_v1_0_s_ifspec, nullptr, TRUE),
                           L"Failed to un-register/stop RPC interface");
}

}  // namespace CORE

// The runtime calls this for a client's request. Both out values are written only after the
// connection has been accepted. On failure the client gets a nonzero status, which callServer
// turns back into an exception.
error_status_t RpcInitiateSharedMemory(handle_t binding, LONG global, LONG version, LONG* seqNo, LONG* serverPid) {
    using namespace CORE;
    try {
        if (!seqNo || !serverPid) throw coreException(ERROR_INVALID_PARAMETER, L"invalid parameters");
        *seqNo = static_cast<LONG>(acceptCaller(binding, global, version));
        *serverPid = static_cast<LONG>(GetCurrentProcessId());
        return RPC_S_OK;
    } catch (const coreException& e) {
        SysMessage(kError, L"Failed to initiate shared memory, %s.  %s", e.message(), wstr::formatError(e.code()));
        return statusOf(e);
    } catch (const std::exception& e) {
        SysMessage(kError, L"Failed to initiate shared memory, unexpected error.  %S", e.what());
        return ERROR_INVALID_FUNCTION;
    } catch (...) {
        SysMessage(kFatal, L"Failed to initiate shared memory, unexpected exception");
        throw;
    }
}
