// Wine ignores the access list that a new registry key is created with, but enforces one that is set afterwards.
#include "wine/stand_in.h"

namespace {

LSTATUS WINAPI createKey(HKEY parent, LPCWSTR subkey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                         LPSECURITY_ATTRIBUTES attributes, PHKEY key, LPDWORD disposition) {
    DWORD outcome = 0;
    const LSTATUS error = RMX_REAL(L"advapi32.dll", RegCreateKeyExW)(parent, subkey, reserved, keyClass, options,
                                                                     access, attributes, key, &outcome);
    if (disposition) *disposition = outcome;
    if (error != ERROR_SUCCESS || outcome != REG_CREATED_NEW_KEY || !attributes || !attributes->lpSecurityDescriptor) {
        return error;
    }

    // The caller's handle may lack the right to change the list.
    HKEY writable = nullptr;
    LSTATUS secured = RegOpenKeyExW(*key, nullptr, 0, WRITE_DAC, &writable);
    if (secured == ERROR_SUCCESS) {
        secured = RegSetKeySecurity(writable, DACL_SECURITY_INFORMATION, attributes->lpSecurityDescriptor);
        RegCloseKey(writable);
    }
    if (secured != ERROR_SUCCESS) {
        RegCloseKey(*key);
        *key = nullptr;
    }
    return secured;
}

}  // namespace

RMX_REPLACE(RegCreateKeyExW, createKey);
