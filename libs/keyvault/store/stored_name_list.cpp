#include "libs/keyvault/store/stored_name_list.h"

#include <relaymesh/product.h>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/registry.h"

namespace CORE {
namespace {

wstr betweenCommas(const wstr& text) {
    return wstr{L","} << text << L',';
}

}  // namespace

void StoredNameList::read(const wstr& module) {
    path_ = productRegPath() + L'\\' + kStoreRootKey + L'\\' + module + L'\\' + valueName_;
    text_ = wstr::readRegistry(path_, L"");
}

/// Not by splitting the list: a name may itself hold a comma.
bool StoredNameList::contains(const wstr& name) const {
    return betweenCommas(text_).findi(betweenCommas(name)) != wstr::npos;
}

bool StoredNameList::add(const wstr& name) {
    if (contains(name)) return true;
    const wstr longer = text_.empty() ? name : text_ + L',' + name;
    if (!winOk(longer.writeRegistry(path_, REG_SZ), "writeRegistry")) return false;
    text_ = longer;
    return true;
}

}  // namespace CORE
