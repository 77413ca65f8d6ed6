// The operation that adds the certificates of an export blob to a store.
#include "libs/keyvault/certificates/certificate_list.h"
#include "libs/keyvault/certificates/certificate_operations.h"
#include "libs/keyvault/certificates/certificate_payload.h"
#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/certificates/stored_key.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/export_blob.h"

namespace CORE {
namespace {

struct Destination {
    HCERTSTORE store;
    wstr friendlyName;
    bool overwrite;  ///< the request's choice; never the blob's
};

bool linkToKey(PCCERT_CONTEXT certificate, const wstr& container) {
    const CRYPT_KEY_PROV_INFO key{.pwszContainerName = const_cast<wchar_t*>(container.c_str()),
                                  .pwszProvName = const_cast<wchar_t*>(MS_KEY_STORAGE_PROVIDER),
                                  .dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID | CRYPT_MACHINE_KEYSET | CRYPT_SILENT,
                                  .dwKeySpec = AT_KEYEXCHANGE};
    return winOk(CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &key),
                 "CertSetCertificateContextProperty");
}

/// The key is stored last, since what it replaces cannot be put back.
bool attachKey(PCCERT_CONTEXT stored, const ListedKey& key, const Destination& to) {
    if (key.container.empty()) {
        SysMessage(kError, L"Invalid certificate Container-name");
        return false;
    }
    const bool taken = !to.overwrite && (storedKeyExists(key.container) || storeUsesContainer(to.store, key.container));
    const wstr container = taken ? uniqueContainerName(key.container) : key.container;
    return linkToKey(stored, container) && importStoredKey(container, key.blob);
}

/// The store's own entry for this very certificate, with its properties; none if it has none.
UniqueCertificate findSame(HCERTSTORE store, PCCERT_CONTEXT certificate) {
    UniqueCertificate each;
    while (nextCertificate(store, each) && !std::ranges::equal(encodingOf(each.get()), encodingOf(certificate))) {
    }
    return each;
}

void undoAddition(HCERTSTORE store, UniqueCertificate stored, const UniqueCertificate& replaced) {
    if (replaced) {
        winOk(CertAddCertificateContextToStore(store, replaced.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr),
              "CertAddCertificateContextToStore");
    } else {
        winOk(CertDeleteCertificateFromStore(stored.release()), "CertDeleteCertificateFromStore");
    }
}

/// After a failure, which is logged, the store is as it was.
bool AddCertificateToStore(PCCERT_CONTEXT certificate, const std::optional<ListedKey>& key, const Destination& to) {
    if (to.friendlyName.empty()) {
        SysMessage(kError, L"friendlyName missing");
        return false;
    }
    if (!giveFriendlyName(certificate, to.friendlyName)) {
        return logLastError(kError, L"set friendly name FAILED, error=%s");
    }

    SysMessage(kDebug, L"%s", to.overwrite ? L"importing cert with overwrite" : L"importing cert if not exists");
    const UniqueCertificate replaced = findSame(to.store, certificate);
    const DWORD disposition = to.overwrite ? CERT_STORE_ADD_REPLACE_EXISTING : CERT_STORE_ADD_NEW;
    UniqueCertificate stored;
    if (!CertAddCertificateContextToStore(to.store, certificate, disposition, stored.put())) {
        if (GetLastError() != static_cast<DWORD>(CRYPT_E_EXISTS)) {
            return logLastError(kError, L"cartificate add FAILED, error=%s");
        }
        SysMessage(kDebug, L"certificate already exist");
        return true;
    }

    if (!key) {
        SysMessage(kDebug, L"certificate added to store");
        return true;
    }
    if (attachKey(stored.get(), *key, to)) return true;
    undoAddition(to.store, std::move(stored), replaced);
    return false;
}

bool importNext(ByteReader& list, bool withKey, const Destination& to, PropertyBag& response) {
    const ByteView der = readEntry(list);
    const ByteView keyEntry = withKey ? readEntry(list) : ByteView{};
    if (list.failed()) return refuse(response, L"bad total blob size");
    const std::optional<ListedKey> key = ListedKey::read(keyEntry);
    if (withKey && !key) return refuse(response, L"bad container size");

    const UniqueCertificate certificate = decodeCertificate(der);
    if (!certificate) {
        logLastError(kError, L"certificate load error = %s");
        return refuse(response, L"certificate load error");
    }
    return AddCertificateToStore(certificate.get(), key, to) || refuse(response, L"add certificate failed");
}

UniqueCertStore openDestination(const PropertyBag& request, const PropertyBag& header, PropertyBag& response) {
    wstr name = request.get(L"storeName", L"");
    if (name.empty()) name = header.get(L"storeName", L"");
    if (!name.empty()) return openMachineStore(name.c_str(), StoreAccess::Write, response);
    SysMessage(kError, L"certificate blob is missing store name");
    response.setError(L"blob missing store name");
    return {};
}

}  // namespace

bool importCertificates(VaultCall& call) {
    PropertyBag& response = call.response;
    const MsgBinary attachment = call.takeAttachment();
    ExportBlob blob;
    if (!readExportBlob(attachment.bytes(), blob, response)) return false;
    if (blob.payload.size() < sizeof(uint32_t)) return refuse(response, L"invalid header data size");
    SecretBytes plain;
    if (!openCertificateList(blob.payload, blob.bag, plain, response)) return false;

    ByteReader list{plain};
    const auto entries = list.littleEndian<uint32_t>();
    if (list.failed()) return refuse(response, L"bad total blob size");
    const bool withKeys = entries != blob.recordCount;
    if (withKeys && entries != uint64_t{2} * blob.recordCount) return refuse(response, L"inconsistent blob count");

    const coresync lock{g_certificates->changeLock};
    const UniqueCertStore store = openDestination(call.request, blob.bag, response);
    if (!store) return false;
    const Destination to{store.get(), blob.bag.get(L"FriendlyName", L""),
                         call.request.getBool(L"overwriteExisting", false)};
    for (uint32_t i = 0; i < blob.recordCount; ++i) {
        if (!importNext(list, withKeys, to, response)) return false;
    }
    response.setInt64(L"count", blob.recordCount);
    return true;
}

}  // namespace CORE
