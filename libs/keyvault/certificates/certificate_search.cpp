#include "libs/keyvault/certificates/certificate_search.h"

#include <relaymesh/product.h>

#include "libs/keyvault/certificates/certificate_filter.h"
#include "libs/keyvault/certificates/last_valid_record.h"
#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/certificates/stored_key.h"
#include "libs/keyvault/common/failures.h"
#include "security/tls/cert_name.h"

namespace CORE {
namespace {

using enum SelectionMode;

bool choosesByDate(SelectionMode mode) {
    return mode <= EarliestStart;
}

bool isExact(SelectionMode mode) {
    return mode == ExactWithKey || mode == ExactToChange;
}

bool readFilter(const PropertyBag& request, PropertyBag& response, SelectionMode mode, CertificateFilter& filter) {
    if (isExact(mode)) {
        const wstr issuer = request.get(L"IssuerName", L"");
        if (issuer.empty()) return refuse(response, L"IssuerName is mandatory");
        filter.issuerNames.push_back(normalizeCertName(issuer));
        return !filter.serialNumber.empty() || refuse(response, L"SerialNumber as binary is mandatory");
    }

    filter.friendlyName = request.get(L"FriendlyName", L"");
    if (!choosesByDate(mode)) return !filter.friendlyName.empty() || refuse(response, L"friendlyName is mandatory");

    filter.subjectName = request.get(L"SubjectName", L"");
    filter.intendedUse = request.get(L"IntendedUse", L"")._mstr();
    wstr issuer;
    for (size_t next = 0; (next = request.getNext(L"IssuerName", issuer, next)) != 0;) {
        filter.issuerNames.push_back(normalizeCertName(issuer));
    }
    return true;
}

/// What "TraceFindCertificate" switches on.
class SearchTrace {
public:
    void say(const wchar_t* text) const {
        if (on_) SysMessage(kDebug, L"%s", text);
    }

    void begin(SelectionMode mode, const wstr& storeName, const CertificateFilter& filter, bool countOnly) const {
        if (!on_) return;
        wstr issuers;
        for (const wstr& issuer : filter.issuerNames) issuers << (issuers.empty() ? L"" : L" : ") << issuer;
        SysMessage(kDebug,
                   L"FindCertificate, selectionMode=%u, StoreName=%s, FriendlyName=%s, SubjectName=%s, IssuerNames=%s, "
                   L"IntendedUse=%S, CountOnly=%u",
                   static_cast<unsigned>(mode), storeName, filter.friendlyName, filter.subjectName, issuers,
                   filter.intendedUse.c_str(), countOnly ? 1U : 0U);
        if (isExact(mode)) saySerialNumber(filter.serialNumber);
    }

    void checking(PCCERT_CONTEXT certificate, SelectionMode mode) const {
        if (!on_) return;
        SysMessage(kDebug, L"Checking Certificate: friendlyName=%s, subject=%s, issuer: %s",
                   friendlyNameOf(certificate), simpleNameOf(certificate), issuerTextOf(certificate));
        certCandidate trial{certificate};
        if (!trial.acquireKey()) {
            logLastError(kDebug, L"No private key, error: %s");
        } else if (wstr container; getKeyName(trial.m_handle, container)) {
            SysMessage(kDebug, L"Key container name: %s", container);
        }
        if (isExact(mode)) saySerialNumber(serialNumberOf(certificate));
    }

    void found(PCCERT_CONTEXT certificate, unsigned checked) const {
        if (!on_) return;
        SysMessage(kDebug, L"KeyVault FindCertificate: friendlyName=%s, subject=%s, issuer: %s, cert's checked=%u",
                   friendlyNameOf(certificate), simpleNameOf(certificate), issuerTextOf(certificate), checked);
    }

private:
    static void saySerialNumber(ByteView serial) {
        SysMessage(kDebug, L"SerialNumber: %s", wstr::hexDump(serial.data(), serial.size()));
    }

    const bool on_ = wstr::readRegistry((productRegPath() << L"\\TraceFindCertificate").c_str(), L"false").toBool();
};

class Search {
public:
    Search(const PropertyBag& request, SelectionMode mode, const CertificateFilter& filter, Listing* listing)
        : mode_{mode},
          filter_{filter},
          listing_{listing},
          countOnly_{choosesByDate(mode) && request.getBool(L"countOnly", false)},
          record_{storeNameIn(request), filter.subjectName, filter.friendlyName} {
        trace_.begin(mode, storeNameIn(request), filter, countOnly_);
    }

    void walk(HCERTSTORE store) {
        for (UniqueCertificate each; nextCertificate(store, each);) {
            if (consider(each.get()) == Step::Stop) return;
        }
        const DWORD reason = GetLastError();
        if (listing_ && reason != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && reason != ERROR_NO_MORE_FILES) {
            core_sys_error_log(kKeyVaultTag, "CertEnumCertificatesInStore", reason);
            listing_->cutShort = true;
        }
    }

    Ref<certCandidate> conclude(PropertyBag& response) {
        if (listing_ && listing_->cutShort) return nullptr;
        response.setInt64(L"CertsChecked", checked_);
        response.setInt64(L"CertsValid", valid_);
        response.setInt64(L"CertsTimeInvalid", timeInvalid_);
        if (countOnly_) SysMessage(kTrace, L"KeyVault FindCertificate: cert's checked=%u, valid=%u", checked_, valid_);

        Ref<certCandidate> found = best_ ? best_ : fallback_;
        if (!found) return nullptr;
        if (valid_ != 0) record_.write(found->m_cert.get());
        trace_.found(found->m_cert.get(), checked_);
        return found;
    }

private:
    enum class Step { Next, Stop };

    Step consider(PCCERT_CONTEXT certificate) {
        ++checked_;
        trace_.checking(certificate, mode_);
        if (const wchar_t* objection = filter_.objectionTo(certificate)) return skip(objection);
        if (!filter_.friendlyName.empty()) trace_.say(L"Certificate is friendly");

        const auto candidate = makeRef<certCandidate>(certificate);
        const LONG date = CertVerifyTimeValidity(nullptr, certificate->pCertInfo);  // above 0 once it has expired
        if (mode_ == ExactToChange) return take(candidate);
        if (mode_ == FirstExpired) return date > 0 ? take(candidate) : Step::Next;

        const bool hasKey = candidate->acquireKey();
        if (mode_ == ExactWithKey) {
            if (!hasKey) logLastError(kDebug, L"CryptAcquireCertificatePrivateKey error=%s");
            return take(hasKey ? candidate : nullptr);
        }
        if (!hasKey && !(listing_ && listing_->keyOptional)) return skip(L"Skip on missing private key");
        return date == 0 ? considerValid(candidate) : considerTimeInvalid(candidate);
    }

    Step considerValid(const Ref<certCandidate>& candidate) {
        trace_.say(L"This certificate is VALID");
        ++valid_;
        if (countOnly_) return Step::Next;
        if (mode_ == ListValid) return addToList(*candidate);
        if (mode_ == FirstValid) return take(candidate);
        if (!best_ || isAtLeastAsGood(*candidate->m_cert->pCertInfo, *best_->m_cert->pCertInfo)) best_ = candidate;
        return Step::Next;
    }

    Step considerTimeInvalid(const Ref<certCandidate>& candidate) {
        ++timeInvalid_;
        if (choosesByDate(mode_) && !countOnly_ && (record_.names(candidate->m_cert.get()) || !fallback_)) {
            fallback_ = candidate;
            return Step::Next;
        }
        return skip(L"Skip on time invalid");
    }

    bool isAtLeastAsGood(const CERT_INFO& candidate, const CERT_INFO& best) const {
        return mode_ == LatestEnd ? CompareFileTime(&candidate.NotAfter, &best.NotAfter) >= 0
                                  : CompareFileTime(&candidate.NotBefore, &best.NotBefore) <= 0;
    }

    Step addToList(const certCandidate& candidate) {
        CertificateList& list = listing_->list;
        listing_->cutShort = !list.appendCertificate(candidate.m_cert.get()) ||
                             (listing_->withKeys && !list.appendKeyRecord(candidate.m_handle));
        return listing_->cutShort ? Step::Stop : Step::Next;
    }

    Step take(Ref<certCandidate> candidate) {
        best_ = std::move(candidate);
        return Step::Stop;
    }

    Step skip(const wchar_t* why) const {
        trace_.say(why);
        return Step::Next;
    }

    const SelectionMode mode_;
    const CertificateFilter& filter_;
    Listing* const listing_;
    const bool countOnly_;
    const SearchTrace trace_;
    LastValidRecord record_;

    Ref<certCandidate> best_;
    Ref<certCandidate> fallback_;  ///< for when no match is valid
    unsigned checked_ = 0;
    unsigned valid_ = 0;
    unsigned timeInvalid_ = 0;
};

}  // namespace

Ref<certCandidate> FindCertificate(const PropertyBag& request, PropertyBag& response, SelectionMode selectionMode,
                                   const SearchData& data) {
    CertificateFilter filter{.serialNumber = data.serialNumber};
    if (!readFilter(request, response, selectionMode, filter)) return nullptr;

    const bool toChange = selectionMode == FirstExpired || selectionMode == ExactToChange;
    const UniqueCertStore store =
        openMachineStore(storeNameIn(request).c_str(), toChange ? StoreAccess::Write : StoreAccess::Read, response);
    if (!store) return nullptr;

    Search search{request, selectionMode, filter, data.listing};
    search.walk(store.get());
    return search.conclude(response);
}

Ref<certCandidate> findExactCertificate(const PropertyBag& request, PropertyBag& response, SelectionMode selectionMode,
                                        ByteView serialNumber) {
    Ref<certCandidate> found = FindCertificate(request, response, selectionMode, {.serialNumber = serialNumber});
    if (!found && !response.contains(L"ErrorText")) response.setError(L"Certificate not found");
    return found;
}

}  // namespace CORE
