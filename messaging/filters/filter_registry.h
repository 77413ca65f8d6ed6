/// The filters of the process, in the order in which they see a request.
///
/// A run walks a snapshot of the list and holds no lock. A callback may therefore send messages, which are filtered in
/// their turn on any thread, while another thread is adding or removing a filter.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/message_filter.h>
#include <relaymesh/ref.h>

#include <atomic>
#include <memory>
#include <vector>

#include "libs/common/process_wide.h"
#include "libs/common/runtime/condition.h"

namespace CORE {

/// A queue or hint pattern of a filter.
class FilterPattern {
public:
    explicit FilterPattern(const wstr& spec) : spec_{spec}, hasWildcards_{spec.wildSpec()} {}

    bool matches(const wstr& text) const;

private:
    wstr spec_;
    bool hasWildcards_;
};

struct FilterRecord final : coreref {
    FilterRecord(MessageFilter& filter, wstr filterName, const wstr& queueSpec, const wstr& hintSpec, bool seesRouted)
        : owner{filter}, name{std::move(filterName)}, queue{queueSpec}, hint{hintSpec}, routed{seesRouted} {}

    MessageFilter& owner;  ///< may be used only within a `FilterRegistry::Call`
    const wstr name;       ///< sorts by priority, then by age
    const FilterPattern queue;
    const FilterPattern hint;
    const bool routed;

    std::atomic<unsigned> runningCalls = 0;
    std::atomic<bool> removed = false;
};

class FilterRegistry {
public:
    using Filters = std::vector<Ref<FilterRecord>>;

    /// Keeps a filter from going away during one callback. False when it is too late for that.
    class Call {
    public:
        explicit Call(FilterRecord& record);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        explicit operator bool() const { return admitted_; }

    private:
        FilterRecord& record_;
        bool admitted_;
    };

    wstr nextName(MessageFilter::priority rank);
    void add(FilterRecord& record);

    /// Returns when no callback of the filter is running, and none will start.
    void remove(FilterRecord& record);

    /// Null while there are no filters.
    std::shared_ptr<const Filters> snapshot();

private:
    void publish(Filters filters);

    corecritsec lock_;
    Condition callEnded_;
    std::shared_ptr<const Filters> filters_;
    std::atomic<bool> hasFilters_ = false;
    std::atomic<unsigned> counter_ = 0;
};

extern ProcessWide<FilterRegistry> g_filters;

}  // namespace CORE
