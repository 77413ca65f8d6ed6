/// The names in certificates, as text.
#pragma once

#include <relaymesh/corestring.h>

#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"

namespace CORE {

/// What CertGetNameString gives for `type` and `flags`.
[[nodiscard]] wstr displayName(PCCERT_CONTEXT certificate, DWORD type, DWORD flags = 0);

/// From and to the X.500 string form. Empty, with the reason as the thread's last error, on failure.
[[nodiscard]] Bytes encodeCertName(const wchar_t* text);
[[nodiscard]] wstr certNameText(CERT_NAME_BLOB name);

/// One spelling for all the ways to write a distinguished name: the components sorted, without quotes or spare blanks.
[[nodiscard]] wstr normalizeCertName(const wstr& name);

}  // namespace CORE
