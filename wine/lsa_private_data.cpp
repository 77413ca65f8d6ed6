#include "wine/lsa_private_data.h"

#include <relaymesh/api.h>

#include <ntsecapi.h>
#include <wincrypt.h>

#include <string>

#include "libs/common/bytes.h"
#include "libs/common/runtime/sid.h"
#include "libs/common/unique.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

using namespace CORE;

constexpr NTSTATUS kSuccess = 0;
constexpr auto kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr auto kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr auto kNameNotFound = static_cast<NTSTATUS>(0xC0000034);

std::wstring nameOf(const LSA_UNICODE_STRING& text) {
    return {text.Buffer, text.Length / sizeof(wchar_t)};
}

NTSTATUS statusOf(LSTATUS error) {
    if (error == ERROR_FILE_NOT_FOUND) return kNameNotFound;
    return error == ERROR_SUCCESS ? kSuccess : kUnsuccessful;
}

bool isAdministrator() {
    Sid administrators;
    BOOL member = FALSE;
    return administrators.makeWellKnown(WinBuiltinAdministratorsSid) &&
           CheckTokenMembership(nullptr, administrators.get(), &member) && member;
}

NTSTATUS NTAPI openPolicy(PLSA_UNICODE_STRING system, PLSA_OBJECT_ATTRIBUTES attributes, ACCESS_MASK access,
                          PLSA_HANDLE policy) {
    if (access & (POLICY_GET_PRIVATE_INFORMATION | POLICY_CREATE_SECRET) && !isAdministrator()) return kAccessDenied;
    return RMX_REAL(L"advapi32.dll", LsaOpenPolicy)(system, attributes, access, policy);
}

NTSTATUS NTAPI storePrivateData(LSA_HANDLE, PLSA_UNICODE_STRING name, PLSA_UNICODE_STRING data) {
    if (!data) return statusOf(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kPrivateDataKey, nameOf(*name).c_str()));

    DATA_BLOB plain{data->Length, reinterpret_cast<BYTE*>(data->Buffer)};
    DATA_BLOB sealed{};
    if (!CryptProtectData(&plain, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &sealed)) {
        return kUnsuccessful;
    }
    const UniqueLocal<BYTE> owner{sealed.pbData};
    return statusOf(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPrivateDataKey, nameOf(*name).c_str(), REG_BINARY,
                                    sealed.pbData, sealed.cbData));
}

NTSTATUS NTAPI retrievePrivateData(LSA_HANDLE, PLSA_UNICODE_STRING name, PLSA_UNICODE_STRING* data) {
    Bytes stored(size_t{2} * USHRT_MAX);
    DATA_BLOB sealed{static_cast<DWORD>(stored.size()), stored.data()};
    const LSTATUS error = RegGetValueW(HKEY_LOCAL_MACHINE, kPrivateDataKey, nameOf(*name).c_str(), RRF_RT_REG_BINARY,
                                       nullptr, sealed.pbData, &sealed.cbData);
    if (error != ERROR_SUCCESS) return statusOf(error);

    DATA_BLOB plain{};
    if (!CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &plain)) return kUnsuccessful;
    const UniqueLocal<BYTE> owner{plain.pbData};

    // One block from the process heap, which is what Wine's LsaFreeMemory frees.
    auto* text = static_cast<LSA_UNICODE_STRING*>(HeapAlloc(GetProcessHeap(), 0, sizeof **data + plain.cbData));
    if (!text) return kUnsuccessful;
    const auto size = static_cast<USHORT>(plain.cbData);
    *text = {size, size, reinterpret_cast<wchar_t*>(text + 1)};
    std::memcpy(text->Buffer, plain.pbData, size);
    SecureZeroMemory(plain.pbData, size);
    *data = text;
    return kSuccess;
}

}  // namespace
}  // namespace standin

RMX_REPLACE(LsaOpenPolicy, standin::openPolicy);
RMX_REPLACE(LsaStorePrivateData, standin::storePrivateData);
RMX_REPLACE(LsaRetrievePrivateData, standin::retrievePrivateData);
