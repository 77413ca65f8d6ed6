#include <relaymesh/coreportable.h>

#include <relaymesh/corelogger.h>
#include <relaymesh/coreosver.h>

#include "libs/common/runtime/sid.h"
#include "libs/common/unique.h"

#include <cstdlib>

namespace CORE {

namespace {

/// The token by which the calling thread acts. The process token stands in only for a thread that has none: an
/// impersonated caller whose token cannot be opened must never pass for the service itself.
UniqueHandle openEffectiveToken(DWORD access, bool asSelf) {
    UniqueHandle token;
    if (!OpenThreadToken(GetCurrentThread(), access, asSelf, token.put()) && GetLastError() == ERROR_NO_TOKEN) {
        OpenProcessToken(GetCurrentProcess(), access, token.put());
    }
    return token;
}

bool traceFailure(const wchar_t* format) {
    corelogger::trace(format, GetLastError());
    return false;
}

/// Leaves `full` empty unless `token` is an administrator's filtered token.
bool findFullToken(HANDLE token, UniqueHandle& full) {
    DWORD size = 0;
    TOKEN_ELEVATION_TYPE elevation{};
    if (!GetTokenInformation(token, TokenElevationType, &elevation, sizeof elevation, &size)) return false;
    if (elevation != TokenElevationTypeLimited) return true;
    TOKEN_LINKED_TOKEN linked{};
    if (!GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size)) return false;
    full.reset(linked.LinkedToken);
    return true;
}

/// Returns null, or the trace format of the step that failed.
const wchar_t* checkAdministrators(HANDLE token, BOOL& isMember, DWORD& error) {
    const auto failed = [&error](const wchar_t* format) {
        error = GetLastError();
        return format;
    };
    UniqueHandle identification;
    if (token && !DuplicateToken(token, SecurityIdentification, identification.put())) {
        return failed(L"DuplicateToken failed with error 0x%x");
    }
    Sid administrators;
    if (!administrators.makeWellKnown(WinBuiltinAdministratorsSid)) {
        return failed(L"CreateWellKnownSid failed with error 0x%x");
    }
    if (!CheckTokenMembership(identification.get(), administrators.get(), &isMember)) {
        isMember = FALSE;
        return failed(L"CheckTokenMembership failed with error 0x%x");
    }
    return nullptr;
}

}  // namespace

TOKEN_USER* coreportable::getTokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    if (GetTokenInformation(token, kind, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return nullptr;
    }
    Unique<void*, std::free> info{std::malloc(size)};
    if (!info || !GetTokenInformation(token, kind, info.get(), size, &size)) return nullptr;
    return static_cast<TOKEN_USER*>(info.release());
}

TOKEN_USER* coreportable::getTokenInfoFromProcess(HANDLE process, TOKEN_INFORMATION_CLASS kind) {
    UniqueHandle token;
    if (!OpenProcessToken(process ? process : GetCurrentProcess(), TOKEN_QUERY, token.put())) return nullptr;
    return getTokenInfo(token.get(), kind);
}

TOKEN_USER* coreportable::getTokenInfoFromThread(HANDLE thread, TOKEN_INFORMATION_CLASS kind) {
    UniqueHandle token;
    if (thread) {
        OpenThreadToken(thread, TOKEN_QUERY, FALSE, token.put());
    } else {
        token = openEffectiveToken(TOKEN_QUERY, false);
    }
    return token ? getTokenInfo(token.get(), kind) : nullptr;
}

bool coreportable::isAdmin(HANDLE token) {
    BOOL isMember = FALSE;
    DWORD error = ERROR_SUCCESS;
    checkAdministrators(token, isMember, error);
    return isMember;
}

bool coreportable::IsMemberOfAdministratorsGroup(HANDLE token, int& isMember) {
    isMember = FALSE;
    if (coreosver::level() < coreosver::nt60) {
        isMember = isAdmin(token);
        return true;
    }

    UniqueHandle own;
    if (!token) {
        own = openEffectiveToken(TOKEN_QUERY | TOKEN_DUPLICATE, true);
        if (!own) {
            return traceFailure(
                L"A null token was passed and the token of                                "
                L"the current thread/process could not opened                                "
                L"error 0x%x");
        }
        token = own.get();
    }

    UniqueHandle full;
    if (!findFullToken(token, full)) return traceFailure(L"GetTokenInformation failed with error 0x%x");

    DWORD error = ERROR_SUCCESS;
    const wchar_t* failure = checkAdministrators(full ? full.get() : token, isMember, error);
    if (failure) corelogger::trace(failure, error);
    return !failure;
}

}  // namespace CORE
