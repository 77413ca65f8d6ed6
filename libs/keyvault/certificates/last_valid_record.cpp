#include "libs/keyvault/certificates/last_valid_record.h"

#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/store/registry.h"

namespace CORE {
namespace {

/// The names go into the value's name only, where a backslash means nothing.
wstr recordsKey() {
    return productKeyPath(L"Security\\LastValidCert");
}

/// The serial number and a zero byte.
Bytes recordOf(PCCERT_CONTEXT certificate) {
    const ByteView serial = serialNumberOf(certificate);
    Bytes record{serial.begin(), serial.end()};
    record.push_back(0);
    return record;
}

}  // namespace

LastValidRecord::LastValidRecord(wstr storeName, wstr subject, wstr friendlyName)
    : storeName_{std::move(storeName)}, subject_{std::move(subject)}, friendlyName_{std::move(friendlyName)} {}

mstr LastValidRecord::valueNameFor(PCCERT_CONTEXT certificate) {
    if (friendlyName_.empty()) return {};
    if (subject_.empty()) subject_ = simpleNameOf(certificate);
    if (subject_.empty()) return {};
    return wstr::printf(L"%s_%s_%s", storeName_.c_str(), subject_.c_str(), friendlyName_.c_str())._mstr();
}

bool LastValidRecord::names(PCCERT_CONTEXT certificate) {
    const mstr name = valueNameFor(certificate);
    if (name.empty()) return false;
    const UniqueKey key = openRegistryKey(HKEY_LOCAL_MACHINE, recordsKey().c_str(), KEY_QUERY_VALUE);
    mstr stored;
    return key && stored.readRegistry(key.get(), name.c_str(), REG_BINARY) != mstr::kNoValue &&
           std::ranges::equal(byteView(stored.c_str(), stored.length()), recordOf(certificate));
}

void LastValidRecord::write(PCCERT_CONTEXT certificate) {
    const mstr name = valueNameFor(certificate);
    if (name.empty()) return;

    // A process that may not write here goes without a record, and that is no error.
    UniqueKey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, recordsKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                        nullptr, key.put(), nullptr) == ERROR_SUCCESS) {
        const Bytes record = recordOf(certificate);
        RegSetValueExA(key.get(), name.c_str(), 0, REG_BINARY, record.data(), sizeOf(record));
    }
}

}  // namespace CORE
