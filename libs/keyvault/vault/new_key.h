/// The start of every generation that the vault makes.
#pragma once

#include "libs/keyvault/common/key_record.h"

namespace CORE {

[[nodiscard]] constexpr bool isAesLength(uint32_t bits) {
    return bits == 128 || bits == 192 || bits == 256;
}

/// A generation that has no name yet. A null `subType` and 0 `bits` are left out of its description.
[[nodiscard]] inline Ref<KeyRecord> newKey(const wchar_t* type, const wchar_t* subType, uint32_t bits, bool persist,
                                           UniqueCngKey handle = {}) {
    auto key = makeRef<KeyRecord>();
    key->props.add(L"type", type);
    if (subType) key->props.add(L"subType", subType);
    if (bits != 0) key->props.addInt64(L"keyLength", bits);
    key->props.addBool(L"persist", persist);
    key->cryptHandle = std::move(handle);
    return key;
}

}  // namespace CORE
