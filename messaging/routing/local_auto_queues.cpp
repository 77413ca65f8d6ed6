#include "messaging/routing/local_auto_queues.h"

#include <algorithm>

namespace CORE {

constinit ProcessWide<LocalAutoQueues> g_localAutoQueues;

void LocalAutoQueues::add(const wchar_t* name) {
    const coresync lock{lock_};
    names_.emplace_back(name);
    active_ = true;
}

void LocalAutoQueues::remove(const wchar_t* name) {
    const coresync lock{lock_};
    if (const auto entry = find(name); entry != names_.end()) names_.erase(entry);
    active_ = !names_.empty();
}

bool LocalAutoQueues::contains(const wchar_t* name) {
    if (!active_) return false;
    const coresync lock{lock_};
    return find(name) != names_.end();
}

std::vector<wstr>::iterator LocalAutoQueues::find(const wchar_t* name) {
    return std::ranges::find_if(names_, [name](const wstr& listed) { return listed.equalsi(name); });
}

}  // namespace CORE
