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
    const wstr before = text_;
    const bool wasUnsaved = unsaved_;
    remember(name);
    if (save()) return true;
    text_ = before;
    unsaved_ = wasUnsaved;
    return false;
}

void StoredNameList::remember(const wstr& name) {
    if (contains(name)) return;
    text_ = text_.empty() ? name : text_ + L',' + name;
    unsaved_ = true;
}

bool StoredNameList::save() {
    if (!unsaved_) return true;
    if (!winOk(text_.writeRegistry(path_, REG_SZ), "writeRegistry")) return false;
    unsaved_ = false;
    return true;
}

}  // namespace CORE
