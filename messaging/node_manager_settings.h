#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/product.h>

namespace CORE {

/// A value of the product's key "Node Manager", read afresh; its policy copy comes first.
[[nodiscard]] inline wstr nodeManagerSetting(const wchar_t* name, const wchar_t* fallback) {
    return wstr::readRegistryPolicyOverride(productRegPath() + L"\\Node Manager\\" + name, fallback);
}

}  // namespace CORE
