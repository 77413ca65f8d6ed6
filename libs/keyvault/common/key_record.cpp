#include "libs/keyvault/common/key_record.h"

namespace CORE {

bool KeyRecord::isKey() const {
    return describesKey(props);
}

bool KeyRecord::isKeyPair() const {
    return isKey() && KV_IsAsymmetric(&props);
}

KeyName KeyRecord::keyName() const {
    return {.name = props.get(L"name", L""), .gen = generationIn(props, L"generation")};
}

std::optional<KeyName> KeyRecord::encipherKey() const {
    return encipherKeyIn(props);
}

void KeyRecord::setEncipherKey(const KeyName& name) {
    props.set(L"encipherName", name.name);
    props.setInt64(L"encipherGen", name.gen);
}

bool describesKey(const PropertyBag& keyProps) {
    const wstr type = keyProps.get(L"type", L"");
    return type.equalsi(kMasterKey) || type.equalsi(kOperationalKey);
}

std::optional<KeyName> encipherKeyIn(const PropertyBag& keyProps) {
    KeyName name{.name = keyProps.get(L"encipherName", L""), .gen = generationIn(keyProps, L"encipherGen")};
    if (name.name.empty() || name.gen == 0) return std::nullopt;
    return name;
}

bool KV_IsAsymmetric(const PropertyBag* keyProps) {
    if (!keyProps) return false;
    const wstr type = keyProps->get(L"type", L"");
    return type.empty() || (type.equalsi(kOperationalKey) && keyProps->get(L"subType", L"").equalsi(kAsymmetric));
}

uint32_t generationIn(const PropertyBag& bag, const wchar_t* name) {
    const int64_t number = bag.getInt64(name, 0);
    return number > 0 && number <= UINT32_MAX ? static_cast<uint32_t>(number) : 0;
}

}  // namespace CORE
