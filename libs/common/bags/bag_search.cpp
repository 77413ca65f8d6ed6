// Finding sub-bags by their content, and reading values that refer to other values.
#include <relaymesh/property_bag.h>

#include "libs/common/bags/properties.h"

#include <algorithm>

namespace CORE {
namespace {

constexpr std::wstring_view kReferenceStart = L"$(";
constexpr wchar_t kReferenceEnd = L')';

bool matches(const PropertyBag& candidate, const PropertyBag& criteria) {
    return std::ranges::all_of(criteria.props()->items, [&](const Ref<Property>& criterion) {
        return candidate.get(criterion->name.c_str(), L"").equalsi(criterion->value);
    });
}

/// `source` with each reference replaced by `lookUp(key)`; unchanged if one of them is not closed.
template <typename LookUp>
wstr substitute(const wstr& source, const LookUp& lookUp) {
    wstr result;
    std::wstring_view rest = source.view();
    for (size_t start = 0; (start = rest.find(kReferenceStart)) != std::wstring_view::npos;) {
        const size_t keyStart = start + kReferenceStart.size();
        const size_t end = rest.find(kReferenceEnd, keyStart);
        if (end == std::wstring_view::npos) return source;

        result << rest.substr(0, start) << lookUp(wstr(rest.substr(keyStart, end - keyStart)));
        rest.remove_prefix(end + 1);
    }
    result << rest;
    return result;
}

}  // namespace

bool PropertyBag::getBagsWithProperties(const wchar_t* name, const PropertyBag& criteria, PropertyBag& out) const {
    // Collected apart, because `out` may be the bag that is searched.
    PropertyBag found;
    PropertyBag candidate;
    for (size_t next = 0; (next = getNextBag(name, candidate, next)) != 0;) {
        if (matches(candidate, criteria)) found.addBag(name, candidate, false);
    }
    const Properties::Items& items = found.list_->items;
    out.list_->items.insert(out.list_->items.end(), items.begin(), items.end());
    return !items.empty();
}

bool PropertyBag::getFirstBagWithProperties(const wchar_t* name, const PropertyBag& criteria, PropertyBag& out) const {
    // Handles of their own, because `out` may be either of the two.
    const PropertyBag searched{list_};
    const PropertyBag wanted{criteria.list_};
    for (size_t next = 0; (next = searched.getNextBag(name, out, next)) != 0;) {
        if (matches(out, wanted)) return true;
    }
    return false;
}

wstr PropertyBag::getWithSubstitute(const wchar_t* name, const wchar_t* fallback, bool fromSelf,
                                    const wchar_t* subBagName, const PropertyBag* other) const {
    wstr source = fallback ? get(name, fallback) : get(name);
    if (!fromSelf && !subBagName && !other) return source;

    return substitute(source, [&](const wstr& key) {
        if (fromSelf) return get(key.c_str());
        if (subBagName) return Ref<PropertyBag>::adopt(getBagPtr(subBagName))->get(key.c_str());
        return other->get(key.c_str());
    });
}

}  // namespace CORE
