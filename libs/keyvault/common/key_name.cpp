#include "libs/keyvault/common/key_name.h"

#include "libs/keyvault/common/failures.h"

namespace CORE {

bool KeyName::parse(const wstr& text, bool allowNamespace, bool allowEmpty, PropertyBag* errors) {
    const auto fail = [&](const wchar_t* format) { return refuse(errors, wstr::printf(format, text.c_str())); };

    name = text;
    size_t mark = name.find(L'#');
    if (mark != wstr::npos && name.view().substr(mark).starts_with(L"##")) {
        if (!allowNamespace) return fail(L"'%s' - namespace not allowed");
        if (!name.left(mark).equalsi(L"shared")) return fail(L"'%s' - unknown namespace");
        nameSpace = KeyNameSpace::Shared;
        name = name.substr(mark + 2);
        mark = name.find(L'#');
    }
    if (mark != wstr::npos) {
        const wstr generation = name.substr(mark + 1).noOctal();
        name = name.left(mark);
        if (!generation.isNum()) return fail(L"'%s' - non-numeric generation");
        gen = generation.toUInt();
    }
    return allowEmpty || !name.empty() || fail(L"'%s' - empty keyname");
}

wstr KeyName::format() const {
    wstr text = isShared() ? L"shared##" : L"";
    text << name;
    if (gen != 0) text << L'#' << gen;
    return text;
}

bool isStorableName(const wstr& name) {
    constexpr size_t kLongestRegistryKeyName = 255;
    return !name.empty() && name.length() <= kLongestRegistryKeyName && name.find(L'\\') == wstr::npos &&
           name.find(L'\0') == wstr::npos;
}

}  // namespace CORE
