/// One generation of a key in memory: its description and its material.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>

#include <optional>

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"
#include "libs/keyvault/common/key_name.h"

namespace CORE {

/// The values of the items "type" and "subType".
inline constexpr wchar_t kMasterKey[] = L"MasterKey";
inline constexpr wchar_t kOperationalKey[] = L"OperationalKey";
inline constexpr wchar_t kOperationalContext[] = L"OperationalContext";
inline constexpr wchar_t kApplicationData[] = L"ApplicationData";
inline constexpr wchar_t kSymmetric[] = L"Symmetric";
inline constexpr wchar_t kAsymmetric[] = L"Asymmetric";

/// The longest chain of enciphering keys. Data under an operational key under a master key is three; only keys that
/// encipher each other come near this.
inline constexpr unsigned kMaxLoadDepth = 16;

/// Counted, so that a key lives until its last user is done, whatever happens to the table meanwhile. Whoever makes a
/// record fills it; once it is in a table nobody changes it, and any number of threads may use it.
class KeyRecord final : public coreref {
public:
    /// "name", "generation", "type", "subType", "keyLength", "persist", "encipherName" and so on. Never a secret.
    PropertyBag props;
    /// The material of a master or operational key.
    UniqueCngKey cryptHandle;
    /// The material of a context, or application data, in the clear.
    SecretBytes blobData;
    /// Whether the registry holds a record of this generation.
    bool stored = false;

    [[nodiscard]] wstr type() const { return props.get(L"type", L""); }
    [[nodiscard]] wstr subType() const { return props.get(L"subType", L""); }
    [[nodiscard]] uint32_t keyLength() const { return static_cast<uint32_t>(props.getInt(L"keyLength", 0)); }
    [[nodiscard]] bool persist() const { return props.getBool(L"persist", false); }
    [[nodiscard]] PropertyBag transform() const { return props.getBag(L"transform"); }

    /// Whether the type is one whose material is `cryptHandle`.
    [[nodiscard]] bool isKey() const;
    [[nodiscard]] bool isKeyPair() const;

    /// The local name that the items give; generation 0 if theirs is out of range.
    [[nodiscard]] KeyName keyName() const;
    /// The key that protects this one at rest; none when the store's root key does.
    [[nodiscard]] std::optional<KeyName> encipherKey() const;
    void setEncipherKey(const KeyName& name);
};

/// As `KeyRecord::isKey` and `KeyRecord::encipherKey`, for a description alone.
[[nodiscard]] bool describesKey(const PropertyBag& keyProps);
[[nodiscard]] std::optional<KeyName> encipherKeyIn(const PropertyBag& keyProps);

/// True for an operational key pair, and for a bag without a type, which stands for a root key.
[[nodiscard]] bool KV_IsAsymmetric(const PropertyBag* keyProps);

/// The item `name` as a generation number; 0 when it is missing or out of range.
[[nodiscard]] uint32_t generationIn(const PropertyBag& bag, const wchar_t* name);

}  // namespace CORE
