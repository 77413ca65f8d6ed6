/*
 * Builds the default access lists and hands out copies of them. `GetACL` asks `init` for the
 * stored list of a kind; `init` has `init_doit` build it on first use, from the SIDs, their sizes
 * and then the entries. A failure at any step is logged and yields null, and since nothing is
 * stored then, the next call tries again.
 */
#include "libs/common/runtime/system_local_acl.h"

#include <relaymesh/corelogger.h>
#include <relaymesh/corestring.h>

#include "libs/common/runtime/sid.h"

#include <ntsecapi.h>

#include <array>
#include <cstring>

namespace CORE {

constinit ProcessWide<coreSystemLocalAclWrapper> coreSystemLocalAclWrapper::m_inst;

namespace {

constexpr ACCESS_MASK kFullAccess = STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL;

struct Admitted {
    WELL_KNOWN_SID_TYPE type;
    const wchar_t* failure;
};

constexpr Admitted kAdmitted[] = {
    {WinLocalSystemSid, L"coreSystemLocalAclWrapper: Failed initialize system SID with error %s."},
    {WinLocalSid, L"coreSystemLocalAclWrapper: Failed initialize local SID with error %s."},
    {WinBuiltinAdministratorsSid,
     L"coreSystemLocalAclWrapper: Failed to initialize built in admin users SID with error %s."},
};

using AdmittedSids = std::array<Sid, std::size(kAdmitted)>;

// The default argument is evaluated at the call, before the body can disturb the last error. The
// result is false throughout, so that callers can return it directly.
bool fail(const wchar_t* format, DWORD error = GetLastError()) {
    corelogger::error(format, wstr::formatError(error).c_str());
    return false;
}

bool makeAdmittedSids(AdmittedSids& sids) {
    for (size_t i = 0; i < sids.size(); ++i) {
        if (!sids[i].makeWellKnown(kAdmitted[i].type)) return fail(kAdmitted[i].failure);
    }
    return true;
}

// The guest account belongs to this machine's own account domain, so its SID has to be put
// together: a domain S-1-5-21-a-b-c gives S-1-5-21-a-b-c-501. The LSA calls return a status, zero
// for success, which must be translated before it can be formatted as a system error.
bool makeGuestSid(Sid& guest) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    Unique<LSA_HANDLE, LsaClose> policy;
    if (const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, policy.put())) {
        return fail(L"coreSystemLocalAclWrapper: LSAOpenPolicy failed with error %s.", LsaNtStatusToWinError(status));
    }
    Unique<void*, LsaFreeMemory> domain;
    if (const NTSTATUS status = LsaQueryInformationPolicy(policy.get(), PolicyAccountDomainInformation, domain.put())) {
        return fail(L"coreSystemLocalAclWrapper: Failed to get system sid with error %s.",
                    LsaNtStatusToWinError(status));
    }
    // `makeAccount` copies the domain SID, so the LSA block may be freed on return.
    return guest.makeAccount(static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(domain.get())->DomainSid,
                             DOMAIN_USER_RID_GUEST) ||
           fail(L"coreSystemLocal: Failed to initialize local guest SID with error %s.");
}

// `SidStart` is already the first part of the SID, so the size counts from its offset, not from
// the end of the structure. The 12-byte SYSTEM SID makes an entry of 8 + 12 = 20 bytes. Denied
// entries have the same layout.
DWORD entrySize(Sid& sid) {
    return offsetof(ACCESS_ALLOWED_ACE, SidStart) + GetLengthSid(sid.get());
}

UniqueLocal<ACL> makeEmptyAcl(DWORD size) {
    UniqueLocal<ACL> acl{static_cast<PACL>(LocalAlloc(LPTR, size))};
    if (!acl) {
        corelogger::error(L"coreSystemLocalAclWrapper: Failed to allocate ACL.");
    } else if (!InitializeAcl(acl.get(), size, ACL_REVISION)) {
        corelogger::error(L"coreSystemLocalAclWrapper: Failed to initialize ACL.");
        acl.reset();
    }
    return acl;
}

bool addEntries(PACL acl, Sid* denied, AdmittedSids& admitted) {
    // Entries are checked in order, and these calls append. The denial must come first, or a guest
    // who is logged on locally would be admitted by the entry for local logons.
    if (denied && !AddAccessDeniedAce(acl, ACL_REVISION, kFullAccess, denied->get())) {
        return fail(L"coreSystemLocalAclWrapper: Failed to add access denied ACE to ACL with error %s.");
    }
    for (Sid& sid : admitted) {
        if (!AddAccessAllowedAce(acl, ACL_REVISION, kFullAccess, sid.get())) {
            return fail(L"coreSystemLocalAclWrapper: Failed to add access allowed ACE to ACL with error %s.");
        }
    }
    return true;
}

}  // namespace

PACL coreSystemLocalAclWrapper::GetACL(int kind) {
    const ACL* list = m_inst->init(kind);
    if (!list) return nullptr;
    // An ACL holds no pointers, so a plain copy of `AclSize` bytes is complete. Reading the list
    // without the lock works because a stored list is not replaced.
    void* copy = LocalAlloc(LPTR, list->AclSize);
    if (!copy) {
        fail(L"coreSystemLocalAclWrapper: Failed to allocate memory to copy ACL with error %s.");
        return nullptr;
    }
    return static_cast<PACL>(std::memcpy(copy, list, list->AclSize));
}

const ACL* coreSystemLocalAclWrapper::init(int kind) {
    UniqueLocal<ACL>& list = kind == 0 ? withoutGuest_ : withGuest_;
    coresync lock{lock_};
    if (list) return list.get();

    // Building may log, and the log creates named objects under locks of its own.
    lock.unlock();
    UniqueLocal<ACL> built = init_doit(kind);
    lock.lock();
    // Two threads may have built the list at the same time. The first to get here stores its own,
    // and the other's is freed with `built`.
    if (!list) list = std::move(built);
    return list.get();
}

UniqueLocal<ACL> coreSystemLocalAclWrapper::init_doit(int kind) {
    const bool denyGuest = kind != 0;
    AdmittedSids admitted;
    Sid guest;
    // The guest SID is made only when it is to be denied, so a failing LSA query does not affect
    // kind 0.
    if (!makeAdmittedSids(admitted) || (denyGuest && !makeGuestSid(guest))) return {};

    // The size must cover every entry that is added later. For kind 0 that is 8 for the header, 20
    // for SYSTEM, 20 for local logons and 24 for administrators, 72 bytes together.
    DWORD size = sizeof(ACL) + (denyGuest ? entrySize(guest) : 0);
    for (Sid& sid : admitted) size += entrySize(sid);

    UniqueLocal<ACL> acl = makeEmptyAcl(size);
    if (!acl || !addEntries(acl.get(), denyGuest ? &guest : nullptr, admitted)) return {};
    return acl;
}

}  // namespace CORE
