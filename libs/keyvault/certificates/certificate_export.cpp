// The operation that packs certificates into an export blob.
#include "libs/keyvault/certificates/certificate_operations.h"
#include "libs/keyvault/certificates/certificate_payload.h"
#include "libs/keyvault/certificates/certificate_search.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/export_blob.h"

namespace CORE {

bool exportCertificates(VaultCall& call) {
    constexpr uint32_t kPayloadAlignment = 16;
    PropertyBag& response = call.response;

    // The request travels as the blob's header: it names the key, the store and the friendly name.
    PropertyBag header = call.request;
    if (header.get(L"name", L"").empty()) return refuse(response, L"missing KEY_NAME parameter");
    const bool keysOmitted = header.getBool(L"certsWithoutKey", false);
    header.remove(L"certsWithoutKey");

    Listing listing{.withKeys = !keysOmitted, .keyOptional = keysOmitted};
    if (!listing.list.start()) return refuse(response, L"OutOfMem for return value");
    FindCertificate(header, response, SelectionMode::ListValid, {.listing = &listing});
    const int count = response.getInt(L"certsValid", 0);
    if (count == 0) {
        SysMessage(kDebug, L"certificate export: no cert's found");
        return refuse(response, L"No valid cert's found");
    }

    response.clear();
    Bytes payload;
    if (!sealCertificateList(listing.list.bytes(), header, payload, response)) return false;
    Bytes blob = mblobHeaderSet(header, count, kPayloadAlignment);
    blob.insert(blob.end(), payload.begin(), payload.end());
    if (!call.answerWith(blob)) return false;

    response.setInt(L"count", count);
    SysMessage(kDebug, L"certificate export%s of %u certs", keysOmitted ? L"" : L" with key", count);
    return true;
}

}  // namespace CORE
