/// Standard base64 between bytes and text. Everything in between is wiped, and the text is flagged for wiping.
#pragma once

#include <relaymesh/corestring.h>

#include "libs/common/secret_bytes.h"

namespace CORE {

[[nodiscard]] wstr toBase64(ByteView bytes);

/// Never fails: a character outside the alphabet gives wrong bytes.
[[nodiscard]] SecretBytes fromBase64(std::wstring_view text);

}  // namespace CORE
