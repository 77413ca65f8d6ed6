#include "transports/shared_memory/shared_protect.h"

#include <aclapi.h>
#include <relaymesh/coreportable.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/log.h>

#include <algorithm>
#include <vector>

namespace CORE {
namespace {

constexpr wchar_t kFailure[] =
    L"CORE::sharedProtect::getSecurityAttributes(): SharedMemory failed to get security descriptor";

DWORD grantFullAccess(const corestrvec<wchar_t>& sidTexts, UniqueLocal<ACL>& acl) {
    std::vector<UniqueLocal<void>> sids;
    std::vector<EXPLICIT_ACCESSW> entries;
    for (const wstr& text : sidTexts) {
        const auto& sid = sids.emplace_back(coreportable::convertStringSidToSid(text));
        if (!sid) return ERROR_INVALID_SID;
        entries.push_back({.grfAccessPermissions = GENERIC_ALL,
                           .grfAccessMode = SET_ACCESS,
                           .grfInheritance = NO_INHERITANCE,
                           .Trustee = {.TrusteeForm = TRUSTEE_IS_SID,
                                       .TrusteeType = TRUSTEE_IS_USER,
                                       .ptstrName = static_cast<LPWSTR>(sid.get())}});
    }
    return SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, acl.put());
}

}  // namespace

sharedProtect::sharedProtect() {
    if (const UniqueTokenUser owner{coreportable::getTokenInfoFromProcess(nullptr)}) {
        ownerSidText_ = coreportable::convertSidToStringSid(owner->User.Sid);
    }
}

SECURITY_ATTRIBUTES* sharedProtect::getSecurityAttributes(const wstr& peerSidText, const wstr* secondSidText) {
    if (ownerSidText_.empty()) {
        SysMessage(kDebug, L"%s (no user token)", kFailure);
        return nullptr;
    }
    corestrvec<wchar_t> users;
    for (const wstr* user : {&std::as_const(ownerSidText_), &peerSidText, secondSidText}) {
        if (user && std::ranges::find(users, user->view(), &wstr::view) == users.end()) users.push_back(*user);
    }

    const auto fail = [&users](const wchar_t* format, auto detail) {
        SysMessage(kDebug, L"%s for \"%s\" (%s)", kFailure, users.join(L','), wstr::printf(format, detail));
        return nullptr;
    };
    if (const DWORD error = grantFullAccess(users, acl_); error != ERROR_SUCCESS) {
        return fail(L"SetEntriesInAclW() returned %s", wstr::formatError(error).c_str());
    }
    descriptor_.reset(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!descriptor_) return fail(L"LocalAlloc(%d) failed", int{SECURITY_DESCRIPTOR_MIN_LENGTH});
    if (!InitializeSecurityDescriptor(descriptor_.get(), SECURITY_DESCRIPTOR_REVISION)) {
        return fail(L"InitializeSecurityDescriptor() returned %s", wstr::formatError(GetLastError()).c_str());
    }
    if (!SetSecurityDescriptorDacl(descriptor_.get(), TRUE, acl_.get(), FALSE)) {
        return fail(L"SetSecurityDescriptorDacl() returned %s", wstr::formatError(GetLastError()).c_str());
    }
    attributes_ = {sizeof attributes_, descriptor_.get(), FALSE};
    return &attributes_;
}

}  // namespace CORE
