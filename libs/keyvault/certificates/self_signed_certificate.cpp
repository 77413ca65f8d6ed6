// The operation that makes a key and a certificate signed with it.
#include <bit>

#include "libs/common/runtime/corefips.h"
#include "libs/keyvault/certificates/certificate_operations.h"
#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/certificates/stored_key.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"
#include "security/tls/cert_name.h"

namespace CORE {
namespace {

constexpr wchar_t kActionItem[] = L"actionPerformed";
constexpr int64_t kTicksPerDay = 24LL * 60 * 60 * 10'000'000;
/// Far beyond the last date that a certificate can hold, and small enough to calculate with.
constexpr int kMaxDays = 5'000'000;

struct Order {
    explicit Order(const PropertyBag& request)
        : name{request.get(L"name", L"")},
          friendlyName{request.get(L"friendlyName", L"")},
          storeName{storeNameIn(request)},
          algorithm{request.get(L"algorithm", L"1.2.840.113549.1.1.11")._mstr()},
          keyLength{static_cast<uint16_t>(request.getInt(L"keyLength", 0))},
          lifeTimeDays{request.getInt(L"lifeTime", 0)},
          overwrite{request.getBool(L"overwriteExisting", true)} {}

    wstr name;
    wstr friendlyName;
    wstr storeName;
    mstr algorithm;
    DWORD keyLength;
    int lifeTimeDays;  ///< 0 leaves it to the system, which gives a year
    bool overwrite;
};

/// Logs and answers the last error, which `format` takes as its last "%s". Always false.
template <class... Args>
bool failWithLastError(PropertyBag& response, const wchar_t* format, Args... args) {
    const DWORD error = GetLastError();
    const wstr text = wstr::printf(format, args..., wstr::formatError(error).c_str());
    SysMessage(kError, L"%s", text);
    response.setError(error, text.c_str());
    return false;
}

UniqueCertificate findPredecessor(HCERTSTORE store, const Order& order) {
    UniqueCertificate hit;
    do {
        hit.reset(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, order.name.c_str(),
                                             hit.release()));
    } while (hit &&
             !(simpleNameOf(hit.get()).equalsi(order.name) && friendlyNameOf(hit.get()).equalsi(order.friendlyName)));
    return hit;
}

bool deletePredecessors(HCERTSTORE store, const Order& order, bool& deletedAny, PropertyBag& response) {
    while (UniqueCertificate predecessor = findPredecessor(store, order)) {
        SysMessage(kTrace, L"Certificate exist, delete it");
        if (!deleteCertificateAndKey(std::move(predecessor))) {
            response.setError(GetLastError(), nullptr);
            return false;
        }
        deletedAny = true;
    }
    return true;
}

/// The new key never takes the place of one that a certificate still depends on.
wstr chooseContainer(HCERTSTORE store, const Order& order) {
    const wstr usual = wstr::printf(L"%s_%s_%s_PelmKeyContainer", order.storeName.c_str(), order.name.c_str(),
                                    order.friendlyName.c_str());
    const bool taken = !order.overwrite || storeUsesContainer(store, usual) ||
                       (storedKeyExists(usual) && anyStoreUsesContainer(usual));
    return taken ? uniqueContainerName(usual) : usual;
}

/// The name may bring its own "CN=", in any case.
wstr subjectFor(const wstr& name) {
    constexpr std::wstring_view kPrefix = L"CN=";
    const bool prefixed = name.left(kPrefix.size()).equalsi(kPrefix);
    return wstr{kPrefix.data()} + (prefixed ? name.substr(kPrefix.size()) : name);
}

bool daysFromNow(int days, SYSTEMTIME& time) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const int64_t ticks = std::bit_cast<int64_t>(now) + std::clamp(days, -kMaxDays, kMaxDays) * kTicksPerDay;
    const auto then = std::bit_cast<FILETIME>(ticks);
    return FileTimeToSystemTime(&then, &time);
}

UniqueCertificate signCertificate(const Order& order, ByteView subject, const wstr& container) {
    SYSTEMTIME end;
    if (!daysFromNow(order.lifeTimeDays, end)) return {};

    CERT_NAME_BLOB name{sizeOf(subject), inputOf(subject)};
    CRYPT_KEY_PROV_INFO key{.pwszContainerName = const_cast<wchar_t*>(container.c_str()),
                            .pwszProvName = const_cast<wchar_t*>(coreFIPS::getCsp()),
                            .dwProvType = coreFIPS::getCspType(),
                            .dwFlags = CRYPT_MACHINE_KEYSET | CRYPT_SILENT,
                            .dwKeySpec = AT_KEYEXCHANGE};
    CRYPT_ALGORITHM_IDENTIFIER algorithm{.pszObjId = const_cast<char*>(order.algorithm.c_str())};
    return UniqueCertificate{CertCreateSelfSignCertificate(0, &name, 0, &key, &algorithm, nullptr,
                                                           order.lifeTimeDays != 0 ? &end : nullptr, nullptr)};
}

bool addCertificate(HCERTSTORE store, const Order& order, const wstr& container, UniqueCertificate& certificate,
                    PropertyBag& response) {
    const Bytes subject = encodeCertName(subjectFor(order.name).c_str());
    if (subject.empty()) return failWithLastError(response, L"Unable to create certificate name blob: %s");
    certificate = signCertificate(order, subject, container);
    if (!certificate) return failWithLastError(response, L"Failed to create self signed certificate: %s");
    if (!giveFriendlyName(certificate.get(), order.friendlyName)) {
        return failWithLastError(response, L"Unable to set certificate friendly name: %s");
    }
    return CertAddCertificateContextToStore(store, certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr) ||
           failWithLastError(response, L"Unable to add certificate to store: %s");
}

}  // namespace

bool AddSelfSignedCertificate(VaultCall& call) {
    const Order order{call.request};
    PropertyBag& response = call.response;
    if (order.name.empty() || order.friendlyName.empty() || order.keyLength == 0) {
        SysMessage(kError, L"AddSelfSignedCertificate missing required parameter");
        return false;
    }

    const coresync lock{g_certificates->changeLock};
    const UniqueCertStore store = openMachineStore(order.storeName.c_str(), StoreAccess::Write);
    if (!store) return failWithLastError(response, L"Unable to open certificate store %s: %s", order.storeName.c_str());

    bool replaces = false;
    if (order.overwrite && !deletePredecessors(store.get(), order, replaces, response)) return false;
    response.set(kActionItem, replaces ? L"Deleted" : L"None");

    const wstr container = chooseContainer(store.get(), order);
    UniqueNcrypt key = createStoredKey(container, order.keyLength);
    if (!key) return false;
    UniqueCertificate certificate;
    if (!addCertificate(store.get(), order, container, certificate, response)) {
        deleteStoredKey(std::move(key));
        return false;
    }

    SysMessage(kDebug,
               L"Successfully created self-signed certificate, name=%s, friendlyName=%s, store=%s, keyLength=%u",
               order.name, order.friendlyName, order.storeName, order.keyLength);
    response.set(kActionItem, replaces ? L"OverWritten" : L"Created");
    return call.answerWith(encodingOf(certificate.get()));
}

}  // namespace CORE
