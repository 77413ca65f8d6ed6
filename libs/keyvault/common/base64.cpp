#include "libs/keyvault/common/base64.h"

#include <algorithm>

namespace CORE {

wstr toBase64(ByteView bytes) {
    if (bytes.empty()) return {};
    wstr plain;
    plain.setSize(bytes.size());
    plain.addFlags(wstr::kWipe);
    std::ranges::copy(bytes, plain.begin());

    wstr text = plain.base64Encode();
    text.addFlags(wstr::kWipe);
    return text;
}

SecretBytes fromBase64(std::wstring_view text) {
    wstr encoded;
    encoded.assign(text.data(), text.size(), wstr::kWipe);
    wstr plain = encoded.base64Decode();
    plain.addFlags(wstr::kWipe);

    SecretBytes bytes(plain.length());
    std::ranges::transform(plain.view(), bytes.begin(), [](wchar_t c) { return static_cast<uint8_t>(c); });
    return bytes;
}

}  // namespace CORE
