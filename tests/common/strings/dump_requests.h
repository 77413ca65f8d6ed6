#pragma once

#include <utility>

#include "libs/common/strings/failures.h"

namespace CORE {

/// While it lives, requests for a crash dump are counted and no dump is written.
class DumpRequests {
public:
    DumpRequests() : previous_{std::exchange(g_crashDumpHook, [] { ++count_; })} {}
    DumpRequests(const DumpRequests&) = delete;
    DumpRequests& operator=(const DumpRequests&) = delete;
    ~DumpRequests() {
        g_crashDumpHook = previous_;
        count_ = 0;
    }

    int count() const { return count_; }

private:
    static inline int count_ = 0;
    void (*previous_)();
};

}  // namespace CORE
