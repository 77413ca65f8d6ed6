#include "workers/operation_statistics.h"

namespace CORE {

void OperationStatistics::count(const wstr& name) {
    const coresync lock{lock_};
    if (const auto known = counts_.find(name.view()); known != counts_.end())
        ++known->second;
    else if (counts_.size() < kMaxNames)
        counts_.emplace(name.view(), 1);
}

PropertyBag OperationStatistics::report() const {
    coresync lock{lock_};
    const auto counts = counts_;
    lock.unlock();

    // Counting goes by spelling, which is cheap. Only here do the spellings of one name come together.
    std::map<std::wstring_view, int64_t, wstr::LessNoCase> byName;
    for (const auto& [spelling, count] : counts) byName[spelling] += count;
    PropertyBag bag;
    for (const auto& [name, count] : byName) bag.addInt64(wstr{name}, count);
    return bag;
}

}  // namespace CORE
