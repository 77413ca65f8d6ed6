#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/deadline.h"

namespace support {

/// What happened, in order, as any number of threads report it.
class Journal {
public:
    using Entries = std::vector<std::wstring>;

    void note(std::wstring_view entry) {
        const std::lock_guard lock{mutex_};
        entries_.emplace_back(entry);
    }

    Entries entries() const {
        const std::lock_guard lock{mutex_};
        return entries_;
    }

    /// The entries once there are `count` of them, or at the deadline.
    Entries await(size_t count) const {
        std::ignore = eventually([&] { return entries().size() >= count; });
        return entries();
    }

private:
    mutable std::mutex mutex_;
    Entries entries_;
};

}  // namespace support
