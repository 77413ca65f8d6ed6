#include "messaging/filters/filter_registry.h"

#include <algorithm>

namespace CORE {

constinit ProcessWide<FilterRegistry> g_filters;

bool FilterPattern::matches(const wstr& text) const {
    if (!hasWildcards_) return spec_.equalsi(text);
    return wstr::wildMatch(spec_.c_str(), spec_.length(), text.c_str(), text.length(), false);
}

FilterRegistry::Call::Call(FilterRecord& record) : record_{record} {
    // Counted before the test, so that either this call sees the removal or the removal sees this call.
    ++record_.runningCalls;
    admitted_ = !record_.removed;
}

FilterRegistry::Call::~Call() {
    if (--record_.runningCalls != 0 || !record_.removed) return;
    const coresync lock{g_filters->lock_};
    g_filters->callEnded_.notifyAll();
}

wstr FilterRegistry::nextName(MessageFilter::priority rank) {
    const wchar_t* digit = rank == MessageFilter::High ? L"1" : rank == MessageFilter::Normal ? L"2" : L"3";
    return wstr::printf(L"%s%.8u", digit, ++counter_);
}

void FilterRegistry::add(FilterRecord& record) {
    const coresync lock{lock_};
    Filters filters = filters_ ? *filters_ : Filters{};
    const auto place = std::ranges::upper_bound(filters, record.name.view(), {},
                                                [](const Ref<FilterRecord>& other) { return other->name.view(); });
    filters.insert(place, Ref<FilterRecord>::share(&record));
    publish(std::move(filters));
}

void FilterRegistry::remove(FilterRecord& record) {
    const coresync lock{lock_};
    if (record.removed.exchange(true)) return;
    Filters filters = *filters_;
    std::erase(filters, &record);
    publish(std::move(filters));
    callEnded_.wait(lock_, INFINITE, [&] { return record.runningCalls == 0; });
}

std::shared_ptr<const FilterRegistry::Filters> FilterRegistry::snapshot() {
    if (!hasFilters_) return nullptr;
    const coresync lock{lock_};
    return filters_;
}

void FilterRegistry::publish(Filters filters) {
    filters_ = filters.empty() ? nullptr : std::make_shared<const Filters>(std::move(filters));
    hasFilters_ = filters_ != nullptr;
}

}  // namespace CORE
