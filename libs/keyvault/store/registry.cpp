#include "libs/keyvault/store/registry.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/product.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>

#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr DWORD kMaxSubkeyName = 2048;

/// Tells who may use a key that this process may not.
void logAccessList(HKEY parent, const wchar_t* subkey) {
    const UniqueKey key = openRegistryKey(parent, subkey, MAXIMUM_ALLOWED);
    DWORD size = 0;
    if (!key || RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size) != ERROR_INSUFFICIENT_BUFFER) {
        return;
    }
    Bytes descriptor(size);
    UniqueLocal<wchar_t> text;
    if (RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.data(), &size) == ERROR_SUCCESS &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, text.put(), nullptr)) {
        SysMessage(kDebug, L"SD for %s: %s", subkey, text.get());
    }
}

}  // namespace

wstr productKeyPath(const wchar_t* subkey) {
    return wstr::dropFirstPath(productRegPath()) + L'\\' + subkey;
}

UniqueKey getRegistryKey(HKEY parent, const wchar_t* subkey, SECURITY_ATTRIBUTES* attributes, DWORD* disposition) {
    UniqueKey key;
    const LSTATUS error = RegCreateKeyExW(parent, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_ALL_ACCESS | KEY_WOW64_64KEY, attributes, key.put(), disposition);
    if (error == ERROR_SUCCESS) return key;
    SysMessage(kError, L"KeyVault getRegistryKey %s: ERROR = %s", subkey, wstr::formatError(error));
    if (error == ERROR_ACCESS_DENIED) logAccessList(parent, subkey);
    return {};
}

UniqueKey openRegistryKey(HKEY parent, const wchar_t* subkey, REGSAM access) {
    UniqueKey key;
    SetLastError(RegOpenKeyExW(parent, subkey, 0, access | KEY_WOW64_64KEY, key.put()));
    return key;
}

std::vector<wstr> subkeysOf(HKEY key) {
    std::vector<wstr> names;
    for (wchar_t name[kMaxSubkeyName];;) {
        DWORD length = kMaxSubkeyName;
        const auto index = static_cast<DWORD>(names.size());
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return names;
        names.emplace_back(name, length);
    }
}

LSTATUS readRegistryValue(HKEY key, const wchar_t* name, DWORD& type, Bytes& data) {
    DWORD size = 0;
    LSTATUS error = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (error != ERROR_SUCCESS) return error;
    do {
        data.resize(size_t{size} + 1);  // never null, which would only ask for the size again
        error = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    } while (error == ERROR_MORE_DATA);
    data.resize(error == ERROR_SUCCESS ? size : 0);
    return error;
}

bool OwnerOnlySecurity::build() {
    const Unique<TOKEN_USER*, std::free> user{coreportable::getTokenInfoFromProcess(nullptr)};
    if (!user) return logFailure(L"getTokenInfoFromProcess");

    EXPLICIT_ACCESSW entry{.grfAccessPermissions = GENERIC_ALL,
                           .grfAccessMode = SET_ACCESS,
                           .grfInheritance = NO_INHERITANCE,
                           .Trustee = {.TrusteeForm = TRUSTEE_IS_SID,
                                       .TrusteeType = TRUSTEE_IS_USER,
                                       .ptstrName = static_cast<wchar_t*>(user->User.Sid)}};
    const bool built =
        errorOk(SetEntriesInAclW(1, &entry, nullptr, acl_.put()), "SetEntriesInAclW") &&
        winOk(InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION),
              "InitializeSecurityDescriptor") &&
        winOk(SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_.get(), FALSE), "SetSecurityDescriptorDacl");
    if (built) attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return built;
}

}  // namespace CORE
