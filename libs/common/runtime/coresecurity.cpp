#include <relaymesh/coresecurity.h>

#include <relaymesh/corelogger.h>

#include "libs/common/runtime/sid.h"
#include "libs/common/runtime/system_local_acl.h"
#include "libs/common/unique.h"

#include <aclapi.h>

namespace CORE {

namespace {

/// A descriptor from LocalAlloc that points to `acl`, or null after logging why.
PSECURITY_DESCRIPTOR makeDescriptor(PACL acl) {
    UniqueLocal<void> descriptor{LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH)};
    if (!descriptor) {
        corelogger::error(L"coreSecurityAttributes: Failed to allocate security descriptor.");
    } else if (!InitializeSecurityDescriptor(descriptor.get(), SECURITY_DESCRIPTOR_REVISION)) {
        corelogger::error(L"coreSecurityAttributes: Failed to initialise security descriptor.");
    } else if (!SetSecurityDescriptorDacl(descriptor.get(), TRUE, acl, FALSE)) {
        corelogger::error(L"coreSecurityAttributes: Failed to add the ACL to the security descriptor.");
    } else {
        return descriptor.release();
    }
    return nullptr;
}

/// An entry for the everyone group, which is named by `everyone` or, when that is null, by its name.
EXPLICIT_ACCESSW entryForEveryone(PSID everyone, ACCESS_MASK rights, ACCESS_MODE mode) {
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = rights;
    entry.grfAccessMode = mode;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = everyone ? TRUSTEE_IS_SID : TRUSTEE_IS_NAME;
    entry.Trustee.TrusteeType = everyone ? TRUSTEE_IS_WELL_KNOWN_GROUP : TRUSTEE_IS_GROUP;
    entry.Trustee.ptstrName = everyone ? static_cast<LPWSTR>(everyone) : const_cast<LPWSTR>(L"EVERYONE");
    return entry;
}

bool succeeded(DWORD error, const wchar_t* failureFormat) {
    if (error != ERROR_SUCCESS) corelogger::error(failureFormat, error, error);
    return error == ERROR_SUCCESS;
}

}  // namespace

coreSecurityAttributes::coreSecurityAttributes(int inherit) : attributes_{sizeof attributes_, nullptr, inherit} {}

coreSecurityAttributes::~coreSecurityAttributes() {
    release();
}

SECURITY_ATTRIBUTES* coreSecurityAttributes::attr() {
    if (!built()) attributes_.lpSecurityDescriptor = makeDescriptor(acl_);
    if (built()) return &attributes_;
    cleanup();
    return nullptr;
}

void coreSecurityAttributes::cleanup() {
    release();
}

void coreSecurityAttributes::release() noexcept {
    if (sid_) FreeSid(std::exchange(sid_, nullptr));
    if (acl_) LocalFree(std::exchange(acl_, nullptr));
    if (built()) LocalFree(std::exchange(attributes_.lpSecurityDescriptor, nullptr));
}

coreSystemLocal::coreSystemLocal(int inherit, int kind) : coreSecurityAttributes(inherit), kind_(kind) {}

SECURITY_ATTRIBUTES* coreSystemLocal::attr() {
    if (!built()) acl_ = coreSystemLocalAclWrapper::GetACL(kind_);
    if (acl_) return coreSecurityAttributes::attr();
    corelogger::error(L"coreSystemLocal: Failed to get ACL from wrapper.");
    cleanup();
    return nullptr;
}

corereadonly::corereadonly(int inherit) : coreSecurityAttributes(inherit) {}

SECURITY_ATTRIBUTES* corereadonly::attr() {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!built() && AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid_)) {
        EXPLICIT_ACCESSW entry = entryForEveryone(sid_, READ_CONTROL | SYNCHRONIZE, SET_ACCESS);
        if (SetEntriesInAclW(1, &entry, nullptr, &acl_) != ERROR_SUCCESS) acl_ = nullptr;
    }
    if (acl_) return coreSecurityAttributes::attr();
    cleanup();
    return nullptr;
}

coreany::coreany(int inherit) : attributes_{sizeof attributes_, &descriptor_, inherit} {
    InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor_, TRUE, nullptr, FALSE);
}

void coreany::allowProcessSync() {
    const HANDLE process = GetCurrentProcess();
    PACL current = nullptr;
    UniqueLocal<void> descriptor;
    if (!succeeded(GetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                                   nullptr, descriptor.put()),
                   L"GetSecurityInfo FAILED. error=%u (0x%X)\n")) {
        return;
    }

    // A process without a list admits everyone already; a list of this one entry would take rights away.
    if (!current) return;

    Sid everyone;
    EXPLICIT_ACCESSW entry = entryForEveryone(everyone.makeWellKnown(WinWorldSid) ? everyone.get() : nullptr,
                                              SYNCHRONIZE | PROCESS_QUERY_INFORMATION, GRANT_ACCESS);
    UniqueLocal<ACL> extended;
    if (!succeeded(SetEntriesInAclW(1, &entry, current, extended.put()),
                   L"SetEntriesInAcl FAILED. error=%u (0x%X)\n")) {
        return;
    }
    succeeded(SetSecurityInfo(process, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, extended.get(),
                              nullptr),
              L"SetSecurityInfo FAILED. error=%u (0x%X)\n");
}

}  // namespace CORE
