#include "security/provider_package.h"

#include <relaymesh/log.h>

#include <algorithm>

namespace CORE {
namespace {

wstr statusText(SECURITY_STATUS status) {
    constexpr unsigned long kLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
    wstr text = wstr::errorText(status, kLanguage);
    if (!text.empty()) return text;
    const HMODULE provider = GetModuleHandleW(L"secur32.dll");
    return provider ? wstr::errorText(status, kLanguage, FORMAT_MESSAGE_FROM_HMODULE, provider) : text;
}

}  // namespace

ProviderPackage::~ProviderPackage() {
    if (hasContext_) logIfFailed(L"DeleteSecurityContext", DeleteSecurityContext(&context_));
    if (providerInfo_) logIfFailed(L"FreeContextBuffer", FreeContextBuffer(providerInfo_));
    if (hasCredentials_) logIfFailed(L"FreeCredentialsHandle", FreeCredentialsHandle(&credentials_));
}

bool ProviderPackage::acquireCredentials(const wchar_t* principal, const wchar_t* provider, unsigned long use,
                                         void* authData) {
    // Windows declares the names writable but only reads them.
    auto* const providerName = const_cast<wchar_t*>(provider);
    hasCredentials_ = succeeded(L"AcquireCredentialsHandle",
                                AcquireCredentialsHandleW(const_cast<wchar_t*>(principal), providerName, use, nullptr,
                                                          authData, nullptr, nullptr, &credentials_, &expiry_));
    return hasCredentials_ &&
           succeeded(L"QuerySecurityPackageInfo", QuerySecurityPackageInfoW(providerName, &providerInfo_));
}

ProviderPackage::Round ProviderPackage::runRound(const wchar_t* function, MsgBinary* in, MsgBinary& out,
                                                 const ContextCall& call) {
    if (!providerInfo_) {
        fail(SEC_E_NO_CREDENTIALS);
        return Round::Failed;
    }
    MsgBinary token;
    if (!allocate(token, providerInfo_->cbMaxToken)) return Round::Failed;
    // A call that fails may leave the size of its output as it was given.
    std::ranges::fill(token.bytes(), 0);

    SecBuffer inputs[] = {in ? describe(SECBUFFER_TOKEN, *in) : SecBuffer{}};
    SecBuffer outputs[] = {describe(SECBUFFER_TOKEN, token)};
    SecBufferDesc input = describe(inputs);
    SecBufferDesc output = describe(outputs);
    const SECURITY_STATUS status = call(hasContext_ ? &context_ : nullptr, in ? &input : nullptr, &output);

    const bool more = status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
    const bool unfinished = status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
    bool ok = more || unfinished || succeeded(function, status);
    if (ok) hasContext_ = true;
    if (unfinished) ok = succeeded(L"CompleteAuthToken", CompleteAuthToken(&context_, &output));

    token.size = std::min<size_t>(token.size, outputs[0].cbBuffer);
    out.take(token);
    if (!ok) return Round::Failed;
    return more ? Round::MoreTokens : Round::Complete;
}

bool ProviderPackage::requireAttributes(unsigned long required, bool server) {
    if ((attributes_ & required) == required) return true;
    SysMessage(
        kWarn,
        server ? L"User not authenticated or needed authentication attributes not available (attr=0x%x, required=0x%x)"
               : L"Needed authentication attributes not available (attr=0x%x, required=0x%x)",
        attributes_, required);
    return fail(ERROR_BAD_DRIVER_LEVEL);
}

bool ProviderPackage::deliverWrapped(const SecBuffer& front, const SecBuffer& back, MsgBinary& data, MsgBinary* header,
                                     MsgBinary* trailer) {
    if (header && trailer) {
        header->set(front.pvBuffer, front.cbBuffer, /*copy=*/false);
        trailer->set(back.pvBuffer, back.cbBuffer, /*copy=*/false);
        return true;
    }
    MsgBinary packet;
    if (!packet.append(front.pvBuffer, front.cbBuffer) || !packet.append(data.data, data.size) ||
        !packet.append(back.pvBuffer, back.cbBuffer)) {
        return failOutOfMemory();
    }
    data.take(packet);
    return true;
}

bool ProviderPackage::deliverPlain(const SecBuffer& result, MsgBinary& data, MsgBinary* plain) {
    if (plain) return plain->set(result.pvBuffer, result.cbBuffer, /*copy=*/false);
    MsgBinary copy;
    if (!copy.append(result.pvBuffer, result.cbBuffer)) return failOutOfMemory();
    data.take(copy);
    return true;
}

bool ProviderPackage::allocate(MsgBinary& buffer, size_t size) {
    return buffer.resize(size) || failOutOfMemory();
}

bool ProviderPackage::succeeded(const wchar_t* function, SECURITY_STATUS status) {
    logIfFailed(function, status);
    return status == SEC_E_OK || fail(status);
}

bool ProviderPackage::fail(unsigned long status) {
    setLastStatus(status);
    SetLastError(status);
    return false;
}

void ProviderPackage::logIfFailed(const wchar_t* function, SECURITY_STATUS status) {
    if (status == SEC_E_OK) return;
    const SysMessageType level = status == SEC_E_SHUTDOWN_IN_PROGRESS ? kDebug : kWarn;
    const auto* const shown = reinterpret_cast<const void*>(uintptr_t{static_cast<unsigned long>(status)});
    if (const wstr text = statusText(status); !text.empty()) {
        SysMessage(level, L"Authentication function %s failed, return value 0x%p, text=%s", function, shown, text);
    } else {
        SysMessage(level, L"Authentication function %s failed, return value 0x%p", function, shown);
    }
}

}  // namespace CORE
