#include "wine/host/names.h"

#include <openssl/x509v3.h>

#include <cstring>

#include "wine/host/owned.h"

namespace standin {

RMX_HOST_FUNCTION uint32_t principalNameOf(const HostBytes* certificate, char* name, uint32_t room) {
    const uint8_t* encoded = certificate->data;
    const Owned<X509, X509_free> parsed{d2i_X509(nullptr, &encoded, certificate->size)};
    if (!parsed) return 0;
    const Owned<GENERAL_NAMES, GENERAL_NAMES_free> names{
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(parsed.get(), NID_subject_alt_name, nullptr, nullptr))};

    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        ASN1_OBJECT* kind;
        ASN1_TYPE* value;
        if (!GENERAL_NAME_get0_otherName(sk_GENERAL_NAME_value(names.get(), i), &kind, &value)) continue;
        if (OBJ_obj2nid(kind) != NID_ms_upn || value->type != V_ASN1_UTF8STRING) continue;
        const uint32_t size = ASN1_STRING_length(value->value.utf8string);
        if (size > room) return 0;
        std::memcpy(name, ASN1_STRING_get0_data(value->value.utf8string), size);
        return size;
    }
    return 0;
}

}  // namespace standin
