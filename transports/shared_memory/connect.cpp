// The client's way from nothing to an authenticated shared-memory channel.
#include <relaymesh/coreexception.h>

#include "libs/common/runtime/module_lifetime.h"
#include "messaging/channel/channel_log.h"
#include "messaging/messaging_state.h"
#include "messaging/node_manager_settings.h"
#include "security/auth_channel.h"
#include "security/auth_package_int.h"
#include "transports/shared_memory/legacy_start_up.h"
#include "transports/shared_memory/rpc_start_up.h"
#include "transports/shared_memory/shared_mem_channel.h"

namespace CORE {
namespace {

using enum channelErrorTypes;

constexpr wchar_t kConnect[] = L"CORE::SharedMemChannel::Connect";
constexpr DWORD kServerTimeoutMs = 30000;
constexpr int kMostRetries = 3;

// Null and the empty string both count as not given.
bool isGiven(const wchar_t* text) {
    return text && *text;
}

// One attempt to connect, used once. The steps report failure by throwing, and `connect()` turns
// that into a null channel and an error code. `request_` is only a reference, so the request must
// outlive the attempt.
class ConnectAttempt {
public:
    explicit ConnectAttempt(const ConnectRequest& request)
        : request_{request}, server_{ServerAddress::of(request.type == channelTypes::sharedMemoryClient)} {}

    Ref<MessageChannel> connect() {
        if (server_.clientServer && server_.global) {
            SysMessage(kDebug, L"%s(): Using client SharedMemChannel as global", kConnect);
        }
        try {
            openChannel();
            chooseAuthentication();
            authenticate();
            // `error_` starts as `hostUnreachable` and `Authenticate()` is given its address, so
            // success has to be written explicitly.
            error_ = noError;
            return channel_;
        } catch (const coreException& e) {
            giveUp(e);
        } catch (const std::bad_alloc&) {
            error_ = outOfResources;
            giveUp({ERROR_NOT_ENOUGH_MEMORY, L"Out of memory"});
        }
        return nullptr;
    }

    channelErrorTypes error() const { return error_; }

private:
    // Sets the code that the caller will see before it throws. A plain `coreException` leaves
    // `error_` as it was, which is `hostUnreachable` unless something has changed it.
    [[noreturn]] void fail(channelErrorTypes error, DWORD code, const wchar_t* text) {
        error_ = error;
        throw coreException(code, text);
    }

    // RPC is asked first unless it is disabled. When it yields nothing, the legacy section is
    // tried only if `failbackSharedMemListener` is on; with RPC disabled, the legacy way is taken
    // without a look at that setting.
    Initiated initiate() const {
        if (!isRpcStartUpDisabled()) {
            if (std::optional<Initiated> initiated = rpcInitiateConnect(server_, request_.quiet)) return *initiated;
            if (!nodeManagerSetting(L"failbackSharedMemListener", L"false").toBool()) {
                throw coreException(L"RPC initiated sharedmem connect failed");
            }
        }
        return legacyInitiateConnect(server_);
    }

    void awaitServer(const Initiated& initiated) {
        if (mustNotWait()) return;
        // A server that dies meanwhile is not waited for.
        const UniqueHandle server{OpenProcess(SYNCHRONIZE, FALSE, initiated.serverPid)};
        // The server's handle comes last so that a count of 2 leaves it out when the process could
        // not be opened. Index 0 is the only success, and it wins if several are signalled, as the
        // lowest index is returned. Shutdown, the server's death, the time-out and a failed wait
        // all end in `connectTimeout`.
        const HANDLE handles[] = {initiated.temporaryEvent->getEvent(), g_messaging->shutdownEvent(), server.get()};
        const DWORD result = WaitForMultipleObjects(server ? 3 : 2, handles, FALSE, kServerTimeoutMs);
        if (result == WAIT_OBJECT_0) return;

        // Taken before the logging calls, which might overwrite it.
        const DWORD lastError = GetLastError();
        SysMessage(kError,
                   L"%s(): WaitForMultipleObjects returned %d, eventTmp=%p, shutdownEvent=%p, get last error=%s.",
                   kConnect, result, handles[0], handles[1], wstr::formatError(lastError));
        fail(connectTimeout, 0, L"sharedmem connect timeout");
    }

    /// Null when the server has not prepared the objects for this process.
    Ref<shareConnection> requestConnection() {
        const Initiated initiated = initiate();
        awaitServer(initiated);
        auto link = makeRef<shareConnection>(initiated.baseName, /*isServer=*/false, server_.global);
        // The section's header names the client it was prepared for. If that is another process,
        // the link is dropped here and `openChannel()` asks again.
        if (link->peer().header().clientPid != GetCurrentProcessId()) return nullptr;
        link->meetPeer(initiated.serverPid);
        return link;
    }

    // Makes one request and up to three more while the answer is null: with `retries` at 0, 1 and
    // 2 it asks again, at 3 it fails. Each request may wait up to 30 seconds for the server. An
    // exception from a request is not retried.
    void openChannel() {
        Ref<shareConnection> link = requestConnection();
        for (int retries = 0; !link; ++retries) {
            if (retries == kMostRetries) {
                SysMessage(kWarn, L"%s(): Connection rejected. Another process is using the event/section", kConnect);
                fail(connectTimeout, ERROR_REQUEST_ABORTED, L"create share");
            }
            SysMessage(kInfo, L"%s(): Connection Rejected. Event/section in use, retry...", kConnect);
            link = requestConnection();
        }

        // `channel_` is set before the wait below, so that `giveUp()` can abort the channel if the
        // server does not accept.
        channel_ = SharedMemChannel::open(link);
        channel_->notify = request_.notify;
        if (request_.setup) channel_->authSetup.attach(*request_.setup);
        if (!link->awaitAccepted()) fail(hostUnreachable, ERROR_REQUEST_ABORTED, L"get connect info");
    }

    // Packages named in the request take precedence. A ticket without them needs a credential as
    // well and selects `kPackageTicketSsl`; without a ticket, nothing is added to what
    // `SetAuthPackages()` made of the request.
    void chooseAuthentication() {
        AuthChannel& security = AuthChannel::of(*channel_);
        const bool packagesNamed = security.SetAuthPackages(request_.packages);
        if (!isGiven(request_.ticket)) return;

        security.SetAuthTicket(request_.ticket, request_.secondTicket);
        if (packagesNamed) return;
        if (!isGiven(request_.credential)) fail(authPackage, 0, L"ConnectChannelByTicket called without thumbprint");
        security.SetAuthPackages(kPackageTicketSsl);
    }

    void authenticate() {
        logChannel(kTrace, kConnect, *channel_, L"SharedMemChannel connect accepted, authenticate");
        // `error_` goes along so that the channel can put its own cause there; this is why the
        // throw below does not use `fail()`.
        if (!channel_->Authenticate(request_.type, /*incoming=*/false, kLocalHostName, request_.domain, request_.user,
                                    request_.credential, &error_)) {
            throw coreException(L"call did NOT authenticate");
        }
        channel_->SendLocalStartup(/*noWait=*/true);
        channel_->UseKeepAlive(0);
        logChannel(kTrace, kConnect, *channel_, L"SharedMem Connect Ok");
    }

    // Runs for each failure that `connect()` catches. `channel_` is still null if it came before
    // the channel was opened; `quiet` suppresses this log line but not the abort.
    void giveUp(const coreException& e) {
        if (!request_.quiet) logFailure(e);
        if (channel_) channel_->Abort();
    }

    void logFailure(const coreException& e) const {
        const wchar_t* const server = server_.clientServer ? L"SessionClient" : L"NodeManager";
        // A missing named object means that no server has created it. That is an ordinary state,
        // so it is logged as a trace and not as a warning.
        if (e.code() == ERROR_FILE_NOT_FOUND) {
            logChannel(kTrace, kConnect, channel_.get(), L"SharedMem Connect to %s FAILED: %s is not running", server,
                       server);
        } else {
            logChannel(kWarn, kConnect, channel_.get(), L"SharedMem Connect to %s FAILED: %s, reason=%s", server,
                       e.message(), channelErrorName(error_));
        }
    }

    const ConnectRequest& request_;
    const ServerAddress server_;
    channelErrorTypes error_ = hostUnreachable;
    Ref<SharedMemChannel> channel_;
};

}  // namespace

// `error` may be null. A machine name is refused before anything is opened, because shared memory
// reaches no further than this machine.
Ref<MessageChannel> SharedMemChannel::Connect(const ConnectRequest& request, channelErrorTypes* error) {
    if (isGiven(request.machine)) {
        if (!request.quiet) SysMessage(kError, L"%s(): The SharedMem Connect cannot specify a Server name.", kConnect);
        if (error) *error = hostUnreachable;
        return nullptr;
    }
    allowPeersToWatchProcess();
    ConnectAttempt attempt{request};
    Ref<MessageChannel> channel = attempt.connect();
    if (error) *error = attempt.error();
    return channel;
}

}  // namespace CORE
