/*
 * Keeps a stack of context texts for each thread and lets it be copied, or joined and split again,
 * to carry it elsewhere. Only `push` and `inherit` create a stack; the other calls treat a missing
 * one as empty.
 */
#include <relaymesh/ndc.h>

#include "logging/ndc_slot.h"

namespace CORE {

void NDC::push(const wchar_t* text) {
    if (auto* stack = g_contextSlot->findOrCreate()) stack->emplace_back(text);
}

wstr NDC::pop() {
    auto* stack = g_contextSlot->find();
    if (!stack || stack->empty()) return {};
    wstr top = std::move(stack->back());
    stack->pop_back();
    return top;
}

wstr NDC::peek() {
    const auto* stack = g_contextSlot->find();
    return stack && !stack->empty() ? stack->back() : wstr{};
}

wstr NDC::get(const wchar_t* separator) {
    wstr joined;
    const auto* stack = g_contextSlot->find();
    if (!stack) return joined;
    // Null means a single NUL character, the separator at which `InheritedContext` splits. The
    // explicit length keeps it from being read as an empty string.
    const wstr::View between = separator ? wstr::View{separator} : wstr::View{L"\0", 1};
    for (const wstr& entry : *stack) {
        if (!joined.empty()) joined << between;
        joined << entry;
    }
    return joined;
}

int NDC::getDepth() {
    const auto* stack = g_contextSlot->find();
    return stack ? static_cast<int>(stack->size()) : 0;
}

void NDC::setMaxDepth(int depth) {
    // Only ever shortens. A depth above zero proves that the stack exists, so `find` needs no
    // check here.
    if (depth >= 0 && getDepth() > depth) g_contextSlot->find()->resize(depth);
}

void NDC::clear() {
    setMaxDepth(0);
}

void NDC::remove() {
    g_contextSlot->destroyStack();
}

corestrvec<wchar_t> NDC::cloneStack() {
    const auto* stack = g_contextSlot->find();
    return stack ? *stack : corestrvec<wchar_t>{};
}

void NDC::inherit(const corestrvec<wchar_t>& entries, bool replace) {
    if (entries.empty()) return;
    auto* stack = g_contextSlot->findOrCreate();
    if (!stack) return;
    if (replace) stack->clear();
    stack->insert(stack->end(), entries.begin(), entries.end());
}

InheritedContext::InheritedContext(const wstr& received) {
    if (received.empty()) return;
    ownDepth_ = NDC::getDepth();
    NDC::inherit(received.split(L'\0'), false);
}

InheritedContext::~InheritedContext() {
    // Also drops what was pushed since and not popped: with 2 own entries, 3 received and 1
    // pushed, 6 shrink to 2.
    NDC::setMaxDepth(ownDepth_);
}

}  // namespace CORE
