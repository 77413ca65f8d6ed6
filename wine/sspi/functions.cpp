// The SSPI functions. A handle holds the address of its object and a mark of its kind.
#include "wine/sspi/provider.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

// The marks differ by kind, so a credentials handle passed where a context belongs is refused
// instead of being cast to the wrong class.
template <class T>
constexpr ULONG_PTR kMark = std::is_same_v<T, Context> ? 0xC0DE'C7C7 : 0xC0DE'C4ED;

// Ownership moves into the handle. From here on only `destroy` of the same type frees the object.
template <class T>
SecHandle handleOf(std::unique_ptr<T> object) {
    return {reinterpret_cast<ULONG_PTR>(object.release()), kMark<T>};
}

// Null for a null handle, for one of the other kind and for one that `destroy` has invalidated.
template <class T>
T* objectOf(const SecHandle* handle) {
    return handle && handle->dwUpper == kMark<T> ? reinterpret_cast<T*>(handle->dwLower) : nullptr;
}

template <class T>
SECURITY_STATUS WINAPI destroy(SecHandle* handle) {
    const std::unique_ptr<T> object{objectOf<T>(handle)};
    if (!object) return SEC_E_INVALID_HANDLE;
    // This overwrites the mark as well, so a second call with the same handle gets
    // SEC_E_INVALID_HANDLE instead of freeing the object twice.
    SecInvalidateHandle(handle);
    return SEC_E_OK;
}

// Keeps the rule that a context's message functions run only after the handshake. A handle whose
// handshake is still under way is reported as invalid.
SECURITY_STATUS withEstablished(const CtxtHandle* handle, auto action) {
    Context* context = objectOf<Context>(handle);
    return context && context->established() ? action(*context) : SEC_E_INVALID_HANDLE;
}

std::span<SecBuffer> buffersOf(const SecBufferDesc* list) {
    return list ? std::span{list->pBuffers, list->cBuffers} : std::span<SecBuffer>{};
}

// Letter case is ignored, and a null name finds nothing.
const Package* findPackage(const wchar_t* name) {
    for (const Package* package : {&kNegotiate, &kSecureChannel}) {
        if (name && _wcsicmp(name, package->description.Name) == 0) return package;
    }
    return nullptr;
}

void neverExpire(TimeStamp* expiry) {
    if (expiry) expiry->QuadPart = INT64_MAX;
}

SECURITY_STATUS WINAPI queryPackage(SEC_WCHAR* name, SecPkgInfoW** description) {
    const Package* package = findPackage(name);
    if (!package) return SEC_E_SECPKG_NOT_FOUND;
    *description = copyOf(package->description);
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI freeBuffer(void* buffer) {
    // Pairs with the HeapAlloc in `copyOf`; the two must keep using the same heap.
    return HeapFree(GetProcessHeap(), 0, buffer) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

// The principal, the logon id and the key callback are ignored. `handle` and `expiry` are written
// only once the package has accepted the credentials.
SECURITY_STATUS WINAPI acquire(SEC_WCHAR*, SEC_WCHAR* name, ULONG use, void*, void* authData, SEC_GET_KEY_FN, void*,
                               CredHandle* handle, TimeStamp* expiry) {
    const Package* package = findPackage(name);
    if (!package) return SEC_E_SECPKG_NOT_FOUND;
    std::unique_ptr<Credentials> credentials;
    if (const SECURITY_STATUS status = package->acquire(use, authData, credentials)) return status;
    *handle = handleOf(std::move(credentials));
    neverExpire(expiry);
    return SEC_E_OK;
}

// Runs one step of the handshake between the caller's buffers. A missing input token is passed on
// as empty, as on a client's first call, but an output token buffer is required.
SECURITY_STATUS exchangeTokens(Context& context, const SecBufferDesc* input, const SecBufferDesc* output) {
    const SecBuffer* received = findBuffer(buffersOf(input), SECBUFFER_TOKEN);
    SecBuffer* toSend = findBuffer(buffersOf(output), SECBUFFER_TOKEN);
    if (!toSend) return SEC_E_INVALID_TOKEN;
    // On entry cbBuffer is the room in the buffer, on return the length of the token. The room
    // must be taken before the length is cleared, and the clearing makes the error returns below
    // report no token.
    const CORE::ByteSpan room = bytesOf(*toSend);
    toSend->cbBuffer = 0;
    if (context.established()) return SEC_E_OUT_OF_SEQUENCE;

    CORE::Bytes token;
    const SECURITY_STATUS status = context.step(received ? bytesOf(*received) : CORE::ByteSpan{}, token);
    // With room for 100 bytes and a token of 120, nothing is copied and the length stays 0.
    if (token.size() > room.size()) return SEC_E_BUFFER_TOO_SMALL;
    std::ranges::copy(token, room.begin());
    toSend->cbBuffer = static_cast<ULONG>(token.size());
    return status;
}

// Serves both sides, for the first call and the later ones. Without an existing context it makes
// one from the credentials; with one, the credentials are not looked at.
SECURITY_STATUS step(bool server, const CredHandle* credentialsHandle, const CtxtHandle* existing,
                     const SecBufferDesc* input, ULONG requested, CtxtHandle* created, const SecBufferDesc* output,
                     ULONG* granted, TimeStamp* expiry) {
    std::unique_ptr<Context> fresh;
    if (!existing) {
        const auto* credentials = objectOf<Credentials>(credentialsHandle);
        if (!credentials) return SEC_E_INVALID_HANDLE;
        fresh = credentials->newContext(server, requested);
        if (!fresh) return SEC_E_NO_CREDENTIALS;
    }
    Context* context = existing ? objectOf<Context>(existing) : fresh.get();
    if (!context) return SEC_E_INVALID_HANDLE;

    const SECURITY_STATUS status = exchangeTokens(*context, input, output);
    // SEC_I_CONTINUE_NEEDED is not a failure and goes on to hand out the context. After a real
    // failure `fresh` destroys a new context here, while an existing one stays with the caller to
    // delete.
    if (FAILED(status)) return status;
    *granted = context->grantedAttributes();
    // In later calls the caller gets the same handle again, not a second object, so there is still
    // one context to delete.
    if (created) *created = existing ? *existing : handleOf(std::move(fresh));
    neverExpire(expiry);
    return status;
}

SECURITY_STATUS WINAPI initialize(CredHandle* credentials, CtxtHandle* existing, SEC_WCHAR*, ULONG requested, ULONG,
                                  ULONG, SecBufferDesc* input, ULONG, CtxtHandle* created, SecBufferDesc* output,
                                  ULONG* granted, TimeStamp* expiry) {
    return step(false, credentials, existing, input, requested, created, output, granted, expiry);
}

SECURITY_STATUS WINAPI accept(CredHandle* credentials, CtxtHandle* existing, SecBufferDesc* input, ULONG requested,
                              ULONG, CtxtHandle* created, SecBufferDesc* output, ULONG* granted, TimeStamp* expiry) {
    return step(true, credentials, existing, input, requested, created, output, granted, expiry);
}

/// Neither package ever asks for it.
SECURITY_STATUS WINAPI completeToken(CtxtHandle*, SecBufferDesc*) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS WINAPI query(CtxtHandle* handle, ULONG attribute, void* result) {
    return withEstablished(handle, [&](Context& context) { return context.query(attribute, result); });
}

SECURITY_STATUS WINAPI encrypt(CtxtHandle* handle, ULONG quality, SecBufferDesc* message, ULONG) {
    return withEstablished(handle, [&](Context& context) { return context.encrypt(quality, buffersOf(message)); });
}

SECURITY_STATUS WINAPI decrypt(CtxtHandle* handle, SecBufferDesc* message, ULONG, ULONG* quality) {
    // Takes the quality when the caller passes no place for it, since the context always writes
    // one.
    ULONG unwanted;
    return withEstablished(
        handle, [&](Context& context) { return context.decrypt(buffersOf(message), quality ? *quality : unwanted); });
}

SECURITY_STATUS WINAPI impersonate(CtxtHandle* handle) {
    return withEstablished(handle, [](Context& context) { return context.impersonate(); });
}

SECURITY_STATUS WINAPI revert(CtxtHandle* handle) {
    // Needs nothing from the context but that it is established; it ends whatever impersonation
    // the thread has.
    return withEstablished(handle, [](Context&) { return RevertToSelf() ? SEC_E_OK : SEC_E_INTERNAL_ERROR; });
}

}  // namespace
}  // namespace standin

RMX_REPLACE(QuerySecurityPackageInfoW, standin::queryPackage);
RMX_REPLACE(FreeContextBuffer, standin::freeBuffer);
RMX_REPLACE(AcquireCredentialsHandleW, standin::acquire);
RMX_REPLACE(FreeCredentialsHandle, standin::destroy<standin::Credentials>);
RMX_REPLACE(InitializeSecurityContextW, standin::initialize);
// The SASL variants take the same parameters, so one function serves both names, here and for
// accepting.
RMX_REPLACE(SaslInitializeSecurityContextW, standin::initialize);
RMX_REPLACE(AcceptSecurityContext, standin::accept);
RMX_REPLACE(SaslAcceptSecurityContext, standin::accept);
RMX_REPLACE(CompleteAuthToken, standin::completeToken);
RMX_REPLACE(DeleteSecurityContext, standin::destroy<standin::Context>);
RMX_REPLACE(QueryContextAttributesW, standin::query);
RMX_REPLACE(EncryptMessage, standin::encrypt);
RMX_REPLACE(DecryptMessage, standin::decrypt);
RMX_REPLACE(ImpersonateSecurityContext, standin::impersonate);
RMX_REPLACE(RevertSecurityContext, standin::revert);
