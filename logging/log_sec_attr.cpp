/*
 * Builds the access list of a log file from a table of grants when it is first asked for, and
 * reports a failed build as one log line and a null result.
 */
#include "logging/log_sec_attr.h"

#include <relaymesh/corelogger.h>

#include <iterator>

namespace CORE {
namespace {

struct Grant {
    WELL_KNOWN_SID_TYPE trustee;
    ACCESS_MASK access;
    const wchar_t* sidFailure;
    const wchar_t* entryFailure;
};

constexpr wchar_t kReadWriteFailure[] = L"%s: Failed to add read/write access allowed ACE to ACL with error %d.";

constexpr Grant kGrants[] = {
    {WinAuthenticatedUserSid, GENERIC_WRITE, L"%s: Failed initialize authenticated users SID.",
     L"%s: Failed to add write access allowed ACE to ACL with error %d."},
    {WinLocalSystemSid, GENERIC_READ | GENERIC_WRITE, L"%s: Failed initialize system SID.", kReadWriteFailure},
    {WinBuiltinAdministratorsSid, GENERIC_READ | GENERIC_WRITE, L"%s: Failed to initialize admin users SID.",
     kReadWriteFailure},
};

// An upper bound, 8 + 3 * (12 + 68) = 248 bytes, that grows with the table. The entry structure
// already counts the first four bytes of its SID, so the longest SIDs fit.
constexpr DWORD kAclSize = sizeof(ACL) + std::size(kGrants) * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);

}  // namespace

SECURITY_ATTRIBUTES* LogSecAttr::attr() {
    if (const wchar_t* failure = built() ? nullptr : buildAcl()) {
        // The error code is read before `cleanup`, which could change it. Formats without %d leave
        // that argument unused.
        corelogger::error(failure, L"CORE::LogSecAttr::attr", GetLastError());
        cleanup();
        return nullptr;
    }
    return coreSecurityAttributes::attr();
}

const wchar_t* LogSecAttr::buildAcl() {
    acl_ = static_cast<PACL>(LocalAlloc(LMEM_ZEROINIT, kAclSize));
    if (!acl_) return L"%s: Failed to allocate ACL.";
    if (!InitializeAcl(acl_, kAclSize, ACL_REVISION)) return L"%s: Failed to initialize ACL.";
    for (const Grant& grant : kGrants) {
        alignas(SID) BYTE sid[SECURITY_MAX_SID_SIZE];
        // Set anew for each grant, because the call below replaces it with the length of the SID
        // it wrote.
        DWORD size = sizeof sid;
        if (!CreateWellKnownSid(grant.trustee, nullptr, sid, &size)) return grant.sidFailure;
        if (!AddAccessAllowedAce(acl_, ACL_REVISION, grant.access, sid)) return grant.entryFailure;
    }
    return nullptr;
}

}  // namespace CORE
