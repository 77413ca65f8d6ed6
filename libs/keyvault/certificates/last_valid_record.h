/// Remembers in the registry which certificate a search gave while it was valid, so that the same one is given once
/// all have expired. An object serves one search; between parallel searches the last writer wins.
#pragma once

#include <relaymesh/corestring.h>

#include "libs/common/crypto_handles.h"

namespace CORE {

/// Without a friendly name there is no record. Without a subject, that of the first certificate passed in is used.
class LastValidRecord {
public:
    LastValidRecord(wstr storeName, wstr subject, wstr friendlyName);

    [[nodiscard]] bool names(PCCERT_CONTEXT certificate);
    void write(PCCERT_CONTEXT certificate);

private:
    /// Empty when there is no record. It is UTF-8, and goes to the narrow registry functions as it is.
    mstr valueNameFor(PCCERT_CONTEXT certificate);

    const wstr storeName_;
    wstr subject_;
    const wstr friendlyName_;
};

}  // namespace CORE
