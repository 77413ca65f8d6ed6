#include "security/auth_sspi.h"

#include <relaymesh/coreosver.h>
#include <relaymesh/log.h>

#include <string_view>

namespace CORE {
namespace {

constexpr unsigned long kRequestNoIntegrity = 0x800000;  // ISC_REQ_NO_INTEGRITY
constexpr unsigned long kSignOnly = 0x80000001;          // SECQOP_WRAP_NO_ENCRYPT

wchar_t* textOrNull(wstr& text) {
    return text.empty() ? nullptr : text.data();
}

/// Points at the characters; Windows declares them writable but only reads them.
void setField(std::wstring_view text, unsigned short*& field, unsigned long& length) {
    field = reinterpret_cast<unsigned short*>(const_cast<wchar_t*>(text.data()));
    length = static_cast<unsigned long>(text.size());
}

}  // namespace

void AuthSSPI::PackageSetup(PropertyBag& setup) {
    const auto takeText = [&](const wchar_t* key, wstr& value) { value = setup.get(key, value); };
    const auto takeSwitch = [&](const wchar_t* key, bool& value) { value = setup.getBool(key, value); };
    const auto takeBits = [&](const wchar_t* key, unsigned long& value) {
        value = static_cast<unsigned long>(setup.getInt64(key, value));
    };
    takeText(L"principal", settings_.principal);
    takeText(L"target", settings_.target);
    takeText(L"packageName", settings_.packageName);
    takeSwitch(L"useSASLMethods", settings_.useSASLMethods);
    takeBits(L"neededCapabilities", settings_.neededCapabilities);
    takeBits(L"attributesWanted", settings_.attributesWanted);
    takeBits(L"attributesMinimum", settings_.attributesMinimum);
    takeSwitch(L"traceAttributes", settings_.traceAttributes);
    takeSwitch(L"networkDataRep", settings_.networkDataRep);
}

bool AuthSSPI::serverSetup(bool& done) {
    done = false;
    return acquire(SECPKG_CRED_INBOUND, nullptr);
}

bool AuthSSPI::clientSetup(const wchar_t* domain, const wchar_t* user, const wchar_t* password) {
    if (!domain && !user && !password) return acquire(SECPKG_CRED_OUTBOUND, nullptr);

    wstr domainName = domain;
    wstr userName = user;
    if (const size_t cut = userName.find(L'\\'); !domain && cut != wstr::npos) {
        domainName = userName.left(cut);
        userName = userName.substr(cut + 1);
    }
    SEC_WINNT_AUTH_IDENTITY_W identity{.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE};
    setField(userName.view(), identity.User, identity.UserLength);
    setField(domainName.view(), identity.Domain, identity.DomainLength);
    setField(password ? password : L"", identity.Password, identity.PasswordLength);
    return acquire(SECPKG_CRED_OUTBOUND, &identity);
}

bool AuthSSPI::acquire(unsigned long use, SEC_WINNT_AUTH_IDENTITY_W* identity) {
    if (!acquireCredentials(textOrNull(settings_.principal), settings_.packageName, use, identity)) return false;

    const unsigned long needed = settings_.neededCapabilities;
    if ((providerInfo_->fCapabilities & needed) == needed) return true;
    SysMessage(kWarn, L"Needed authentication capablities (0x%x) are not available in the package %s", needed,
               settings_.packageName);
    return fail(ERROR_BAD_DRIVER_LEVEL);
}

bool AuthSSPI::serverStep(MsgBinary& in, MsgBinary& out, bool& done) {
    return step(Side::Server, &in, out, done);
}

bool AuthSSPI::clientStep(MsgBinary* in, MsgBinary& out, bool& done) {
    // From Windows 6.0 on Negotiate asks for integrity by itself unless it is told not to.
    if (settings_.packageName.equalsi(kNegotiate) && !(settings_.attributesWanted & ISC_REQ_INTEGRITY) &&
        coreosver::level() >= coreosver::nt60) {
        settings_.attributesWanted |= kRequestNoIntegrity;
    }
    return step(Side::Client, hasContext() ? in : nullptr, out, done);
}

bool AuthSSPI::step(Side side, MsgBinary* in, MsgBinary& out, bool& done) {
    done = false;
    const bool server = side == Side::Server;
    const wchar_t* const function = server ? L"AcceptSecurityContext" : L"InitializeSecurityContext";
    if (settings_.traceAttributes && !hasContext()) {
        SysMessage(kTrace, L"Attributes for %s, wanted=0x%X, min=0x%X", function, settings_.attributesWanted,
                   settings_.attributesMinimum);
    }

    const Round round = runRound(function, in, out, std::bind_front(&AuthSSPI::callProvider, this, side));
    if (round != Round::Complete) return round == Round::MoreTokens;

    if (settings_.traceAttributes) SysMessage(kTrace, L"Negotiated attributes in %s = 0x%X", function, attributes_);
    done = requireAttributes(settings_.attributesMinimum, server) && completeContext();
    return done;
}

SECURITY_STATUS AuthSSPI::callProvider(Side side, CtxtHandle* previous, SecBufferDesc* input, SecBufferDesc* output) {
    const unsigned long wanted = settings_.attributesWanted;
    const unsigned long representation = settings_.networkDataRep ? SECURITY_NETWORK_DREP : SECURITY_NATIVE_DREP;
    if (side == Side::Server) {
        const auto accept = settings_.useSASLMethods ? SaslAcceptSecurityContext : AcceptSecurityContext;
        return accept(&credentials_, previous, input, wanted, representation, &context_, output, &attributes_,
                      &expiry_);
    }
    const auto initialize = settings_.useSASLMethods ? SaslInitializeSecurityContextW : InitializeSecurityContextW;
    return initialize(&credentials_, previous, textOrNull(settings_.target), wanted, 0, representation, input, 0,
                      &context_, output, &attributes_, &expiry_);
}

bool AuthSSPI::completeContext() {
    if (!succeeded(L"QueryContextAttributes", QueryContextAttributesW(&context_, SECPKG_ATTR_SIZES, &sizes_))) {
        return false;
    }
    const wstr negotiated = negotiatedPackageName();
    if (settings_.traceAttributes) SysMessage(kTrace, L"AUTH-SSPI Negotiated package = %s", negotiated);
    setPackageInfo(wstr{L", package = "} + negotiated);
    return allocate(token_, sizes_.cbSecurityTrailer) && allocate(padding_, sizes_.cbBlockSize);
}

wstr AuthSSPI::negotiatedPackageName() {
    SecPkgContext_NegotiationInfoW negotiation{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_NEGOTIATION_INFO, &negotiation) != SEC_E_OK ||
        !negotiation.PackageInfo) {
        return {};
    }
    wstr name = negotiation.PackageInfo->Name;
    logIfFailed(L"FreeContextBuffer", FreeContextBuffer(negotiation.PackageInfo));
    return name;
}

bool AuthSSPI::wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) {
    SecBuffer buffers[] = {describe(SECBUFFER_TOKEN, token_), describe(SECBUFFER_DATA, data),
                           describe(SECBUFFER_PADDING, padding_)};
    SecBufferDesc message = describe(buffers);
    const unsigned long protection = attributes_ & ISC_RET_CONFIDENTIALITY ? 0 : kSignOnly;
    return succeeded(L"EncryptMessage", EncryptMessage(&context_, protection, &message, 0)) &&
           deliverWrapped(buffers[0], buffers[2], data, header, trailer);
}

bool AuthSSPI::unwrap(MsgBinary& data, MsgBinary* plain) {
    SecBuffer buffers[] = {describe(SECBUFFER_STREAM, data), {.BufferType = SECBUFFER_DATA}};
    SecBufferDesc message = describe(buffers);
    return succeeded(L"DecryptMessage", DecryptMessage(&context_, &message, 0, nullptr)) &&
           deliverPlain(buffers[1], data, plain);
}

void AuthSSPI::getCapabilities(PropertyBag& out) {
    if (settings_.traceAttributes) {
        SysMessage(kTrace, L"Negotiated attributes returned in getCapabilities = 0x%X", attributes_);
    }
    out.setInt(L"negotiatedAttributes", static_cast<int>(attributes_));
    out.setInt(L"cbMaxToken", static_cast<int>(sizes_.cbMaxToken));
    out.setInt(L"cbHeader", 0);
    out.setInt(L"cbTrailer", static_cast<int>(sizes_.cbSecurityTrailer));
}

bool AuthSSPI::Impersonate() {
    return succeeded(L"ImpersonateSecurityContext", ImpersonateSecurityContext(&context_));
}

void AuthSSPI::RevertToSelf() {
    logIfFailed(L"RevertSecurityContext", RevertSecurityContext(&context_));
}

}  // namespace CORE
