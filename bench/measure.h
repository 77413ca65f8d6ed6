#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

namespace bench {

using Clock = std::chrono::steady_clock;
using Action = std::function<void()>;

/// Microseconds for one run of an action.
struct Timing {
    double median;
    double p99;
};

struct Comparison {
    Timing work;
    Timing baseline;

    double ratio() const { return work.median / baseline.median; }
};

Timing measure(const Action& action);

/// The two take turns, so that whatever else the machine does weighs on both alike.
Comparison compare(const Action& work, const Action& baseline);

/// A benchmark that has gone wrong must not print a figure.
inline void require(bool holds, const char* what) {
    if (!holds) throw std::runtime_error{what};
}

}  // namespace bench
