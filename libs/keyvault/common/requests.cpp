#include "libs/keyvault/common/requests.h"

namespace CORE {
namespace {

/// The names under which a transform gives the hash; "7" is the number of CryptoAPI's KP_ALGID.
constexpr const wchar_t* kAlgorithmItems[] = {L"7", L"KP_ALGID", L"XF_ALGID"};

}  // namespace

ByteView bytesIn(const PropertyBag& bag, const wchar_t* name) {
    const bool emptyText = !bag.isBinary(name) && bag.get(name, L"").empty();
    return emptyText ? ByteView{} : bag.getBinary(name);
}

bool KV_GetSignatureData(SignatureData& sig, const PropertyBag& request, bool needData, bool needSignature) {
    sig.signature = bytesIn(request, L"binDataSigned");
    if (needSignature && sig.signature.empty()) return false;

    sig.data = bytesIn(request, L"binDataToSign");
    if (sig.data.empty()) return !needData && !needSignature;

    const PropertyBag transform = request.getBag(L"transform");
    for (const wchar_t* item : kAlgorithmItems) {
        sig.algorithm = transform.get(item, L"");
        if (sig.algorithm.empty()) continue;
        sig.reverseBytes = transform.getBool(L"ReverseBytes", true);
        return true;
    }
    return false;
}

void KV_GetCollectionSettings(CollectionSettings& settings, const PropertyBag& request) {
    settings.collectionName = request.get(L"collectionName", L"");
    settings.minKeycount = request.getInt(L"collectionMinKeycount", 0);
    settings.maxKeycount = request.getInt(L"collectionMaxKeycount", 0);
    settings.keylength = request.getInt(L"collectionKeylength", 0);
    settings.managed = request.getBool(L"collectionManaged", false);
    settings.persistent = request.getBool(L"collectionPersistent", false);
}

}  // namespace CORE
