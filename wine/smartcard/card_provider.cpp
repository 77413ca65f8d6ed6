// A card's CryptoAPI provider. Its context is one of Wine's own that holds the container's key; these functions add
// what makes it a card: the certificate, the list of containers, the reader, and a PIN before the key decrypts.
// Only programs that insert cards link this, so that others can replace the same functions.
#include "wine/smartcard/card_readers.h"

#include <winscard.h>

#include <map>
#include <mutex>

#include "wine/stand_in.h"

namespace standin {
namespace {

constexpr wchar_t kAdvapi[] = L"advapi32.dll";

struct Session {
    CardPlace place;
    size_t nextContainer = 0;
    bool unlocked = false;
};

/// The session behind each context and key that belongs to a card. A handle that is given out anew is entered anew.
class Sessions {
public:
    static std::shared_ptr<Session> of(ULONG_PTR handle) {
        const std::lock_guard lock{instance().mutex_};
        return instance().byHandle_[handle];
    }

    static void enter(ULONG_PTR handle, std::shared_ptr<Session> session) {
        const std::lock_guard lock{instance().mutex_};
        instance().byHandle_[handle] = std::move(session);
    }

private:
    static Sessions& instance() {
        static auto* const sessions = new Sessions;
        return *sessions;
    }

    std::mutex mutex_;
    std::map<ULONG_PTR, std::shared_ptr<Session>> byHandle_;
};

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL deliver(CORE::ByteView value, BYTE* buffer, DWORD* size) {
    const DWORD room = std::exchange(*size, value.size());
    if (buffer && room < value.size()) return fail(ERROR_MORE_DATA);
    if (buffer) std::ranges::copy(value, buffer);
    return TRUE;
}

BOOL deliver(const std::wstring& name, BYTE* buffer, DWORD* size) {
    return deliver(CORE::Bytes(name.c_str(), name.c_str() + name.size() + 1), buffer, size);
}

BOOL WINAPI acquireContext(HCRYPTPROV* context, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
    const auto real = RMX_REAL(kAdvapi, CryptAcquireContextW);
    if (!provider || std::wstring_view{provider} != kCardProvider) {
        if (!real(context, container, provider, type, flags)) return FALSE;
        Sessions::enter(*context, nullptr);
        return TRUE;
    }

    const CardPlace place = findOnCards(container ? container : L"");
    if (!place.card) return fail(SCARD_E_NO_SMARTCARD);
    if (!real(context, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return FALSE;
    if (CORE::UniqueCapiKey key; place.container) {
        CryptImportKey(*context, place.container->privateKey.data(), place.container->privateKey.size(), 0, 0,
                       key.put());
    }
    Sessions::enter(*context, std::make_shared<Session>(Session{place}));
    return TRUE;
}

BOOL listContainers(Session& session, BYTE* buffer, DWORD* size, DWORD flags) {
    const auto& containers = session.place.card->containers;
    if (flags & CRYPT_FIRST) session.nextContainer = 0;
    if (session.nextContainer == containers.size()) return fail(ERROR_NO_MORE_ITEMS);
    if (buffer) return deliver(containers[session.nextContainer++].name, buffer, size);
    return deliver(std::ranges::max(containers, {}, [](const auto& each) { return each.name.size(); }).name, {}, size);
}

BOOL WINAPI getParameter(HCRYPTPROV context, DWORD what, BYTE* buffer, DWORD* size, DWORD flags) {
    const auto session = Sessions::of(context);
    if (session && what == PP_ENUMCONTAINERS) return listContainers(*session, buffer, size, flags);
    if (session && what == PP_SMARTCARD_READER) return deliver(session->place.reader, buffer, size);
    return RMX_REAL(kAdvapi, CryptGetProvParam)(context, what, buffer, size, flags);
}

BOOL WINAPI setParameter(HCRYPTPROV context, DWORD what, const BYTE* value, DWORD flags) {
    const auto session = Sessions::of(context);
    if (!session || what != PP_KEYEXCHANGE_PIN)
        return RMX_REAL(kAdvapi, CryptSetProvParam)(context, what, value, flags);
    if (!session->place.isStillInserted()) return fail(SCARD_W_REMOVED_CARD);
    wchar_t pin[64]{};
    MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(value), -1, pin, std::size(pin) - 1);
    session->unlocked = session->place.card->pin == pin;
    return session->unlocked || fail(SCARD_W_WRONG_CHV);
}

BOOL WINAPI getUserKey(HCRYPTPROV context, DWORD kind, HCRYPTKEY* key) {
    if (!RMX_REAL(kAdvapi, CryptGetUserKey)(context, kind, key)) return FALSE;
    Sessions::enter(*key, Sessions::of(context));
    return TRUE;
}

BOOL WINAPI destroyKey(HCRYPTKEY key) {
    Sessions::enter(key, nullptr);
    return RMX_REAL(kAdvapi, CryptDestroyKey)(key);
}

BOOL WINAPI getKeyParameter(HCRYPTKEY key, DWORD what, BYTE* buffer, DWORD* size, DWORD flags) {
    const auto session = Sessions::of(key);
    if (session && what == KP_CERTIFICATE) return deliver(session->place.container->certificate, buffer, size);
    return RMX_REAL(kAdvapi, CryptGetKeyParam)(key, what, buffer, size, flags);
}

/// A card decrypts the number that it is given, whatever the length it is told, as a provider may: fewer bytes are a
/// smaller number (CryptoAPI's order puts the highest byte last), and of more it reads one block. Wine's own
/// provider reads a whole block whatever the length, and so takes in the bytes that follow a shorter text and mostly
/// refuses it: only this shows whether a caller checks the length.
BOOL decryptAnyLength(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* size) {
    DWORD bits = 0;
    DWORD room = sizeof bits;
    if (!RMX_REAL(kAdvapi, CryptGetKeyParam)(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &room, 0)) return FALSE;
    CORE::Bytes block(bits / 8);
    std::copy_n(data, std::min<size_t>(*size, block.size()), block.begin());
    auto length = static_cast<DWORD>(block.size());
    if (!RMX_REAL(kAdvapi, CryptDecrypt)(key, hash, final, flags, block.data(), &length)) return FALSE;
    if (length > *size) return fail(ERROR_MORE_DATA);
    std::copy_n(block.begin(), length, data);
    *size = length;
    return TRUE;
}

BOOL WINAPI decrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* size) {
    const auto session = Sessions::of(key);
    if (!session) return RMX_REAL(kAdvapi, CryptDecrypt)(key, hash, final, flags, data, size);
    if (!session->place.isStillInserted()) return fail(SCARD_W_REMOVED_CARD);
    if (!session->unlocked) return fail(SCARD_W_CARD_NOT_AUTHENTICATED);
    return decryptAnyLength(key, hash, final, flags, data, size);
}

}  // namespace
}  // namespace standin

RMX_REPLACE(CryptAcquireContextW, standin::acquireContext);
RMX_REPLACE(CryptGetProvParam, standin::getParameter);
RMX_REPLACE(CryptSetProvParam, standin::setParameter);
RMX_REPLACE(CryptGetUserKey, standin::getUserKey);
RMX_REPLACE(CryptDestroyKey, standin::destroyKey);
RMX_REPLACE(CryptGetKeyParam, standin::getKeyParameter);
RMX_REPLACE(CryptDecrypt, standin::decrypt);
