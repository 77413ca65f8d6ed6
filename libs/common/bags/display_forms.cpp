// Two listings of a bag for people. Neither is read back.
#include <relaymesh/property_bag.h>

#include "libs/common/bags/properties.h"

namespace CORE {
namespace {

wstr& indent(wstr& out, size_t levels) {
    constexpr size_t kSpacesPerLevel = 3;
    return out.append(L' ', levels * kSpacesPerLevel);
}

void listValues(wstr& out, const Properties& list, const wchar_t* separator, size_t depth) {
    for (const Ref<Property>& item : list.items) {
        indent(out, depth + 1) << item->name << L" = ";
        if (item->isBag()) {
            listValues(out << separator, *item->bag, separator, deeper(depth));
        } else if (item->isBinary()) {
            out << L"<BINARY>" << separator;
        } else {
            out << L'"' << item->value << L'"' << separator;
        }
    }
}

void listElements(wstr& out, const Properties& list, const wstr& separator, size_t depth) {
    for (const Ref<Property>& item : list.items) {
        const wstr name = item->name.xmlPrepare();
        indent(out, depth) << L'<' << name << L'>';
        if (item->isBag()) {
            listElements(out << separator, *item->bag, separator, deeper(depth));
            indent(out, depth);
        } else {
            out << item->value.xmlPrepare();
        }
        out << L"</" << name << L'>' << separator;
    }
}

}  // namespace

wstr PropertyBag::flattenForDisplay(const wchar_t* separator) const {
    wstr text;
    listValues(text, *list_, separator, 0);
    text.findAndReplace(L'\0', L' ');
    return text;
}

wstr PropertyBag::flattenForDisplayXML(const wstr& separator) const {
    wstr text;
    text.reserve(kTextFormReserve);
    listElements(text, *list_, separator, 0);
    return text;
}

}  // namespace CORE
