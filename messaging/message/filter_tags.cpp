// Filter tags and the diagnostic context travel in one reserved sub-bag, and stay out of the bag within a process.
#include <relaymesh/message.h>

#include "messaging/messaging_state.h"

namespace CORE {
namespace {

constexpr wchar_t kFilterTags[] = L"___RELAYMESH_FILTER_TAGS___";
constexpr wchar_t kDiagnosticContext[] = L"Nested Diagnostic Contexts";

Ref<PropertyBag> takeSubBag(PropertyBag& bag, const wchar_t* name) {
    if (!bag.isBag(name)) return nullptr;
    auto subBag = Ref<PropertyBag>::adopt(bag.getBagPtr(name));
    bag.remove(name);
    return subBag;
}

}  // namespace

void Message::StoreFilterTags() {
    const bool sendsOwnTags = ownTags && !IsResponse();
    if (!tags && !sendsOwnTags && diagnosticContext.empty()) return;

    PropertyBag stored = tags ? PropertyBag{*tags} : PropertyBag{};
    if (sendsOwnTags) stored.setBag(g_messaging->processTag, *ownTags, false);
    if (!diagnosticContext.empty()) stored.set(kDiagnosticContext, diagnosticContext);

    // A filter or a worker may have attached the bag to a list of its own, which must not get the tags.
    bag.detach(true);
    bag.setBag(kFilterTags, stored, false);
}

void Message::ExtractFilterTags() {
    tags = takeSubBag(bag, kFilterTags);
    if (!tags) return;

    if (IsResponse()) ownTags = takeSubBag(*tags, g_messaging->processTag);
    diagnosticContext = tags->get(kDiagnosticContext, L"");
    if (!diagnosticContext.empty()) tags->remove(kDiagnosticContext);
    if (tags->size() == 0) tags.reset();
}

}  // namespace CORE
