/// What the send pool and the dispatch queue make of the limits that they are given, and how they record their peaks.
#pragma once

#include <atomic>

namespace CORE {

constexpr unsigned effectiveThreads(unsigned numThreads) {
    return numThreads != 0 ? numThreads : 1;
}

constexpr unsigned effectiveThreshold(unsigned queueThreshold) {
    constexpr unsigned kDefaultThreshold = 1000;
    return queueThreshold != 0 ? queueThreshold : kDefaultThreshold;
}

template <class Count>
void raiseMark(std::atomic<Count>& highWaterMark, Count level) {
    Count mark = highWaterMark;
    while (mark < level && !highWaterMark.compare_exchange_weak(mark, level)) {
    }
}

}  // namespace CORE
