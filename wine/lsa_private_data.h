// LSA private data, which Wine lacks: registry values under CryptProtectData, for administrators only.
#pragma once

namespace standin {

/// Under HKLM; each value is named like its private-data object.
inline constexpr wchar_t kPrivateDataKey[] = L"Software\\Relaymesh stand-ins\\LSA private data";

}  // namespace standin
