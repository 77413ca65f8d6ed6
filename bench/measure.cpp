#include "bench/measure.h"

#include <algorithm>
#include <vector>

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr int kTurns = 20;
constexpr auto kTurnLength = 50ms;

class Samples {
public:
    explicit Samples(const Action& action) : action_{action} {
        takeTurn();
        microseconds_.clear();  // that turn only warmed up
    }

    void takeTurn() {
        auto now = Clock::now();
        for (const auto end = now + kTurnLength; now < end;) {
            const auto start = now;
            action_();
            now = Clock::now();
            microseconds_.push_back(std::chrono::duration<double, std::micro>{now - start}.count());
        }
    }

    Timing timing() {
        std::ranges::sort(microseconds_);
        return {microseconds_[microseconds_.size() / 2], microseconds_[microseconds_.size() * 99 / 100]};
    }

private:
    const Action& action_;
    std::vector<double> microseconds_;
};

}  // namespace

Timing measure(const Action& action) {
    Samples samples{action};
    for (int turn = 0; turn < kTurns / 4; ++turn) samples.takeTurn();
    return samples.timing();
}

Comparison compare(const Action& work, const Action& baseline) {
    Samples ofWork{work}, ofBaseline{baseline};
    for (int turn = 0; turn < kTurns; ++turn) {
        ofWork.takeTurn();
        ofBaseline.takeTurn();
    }
    return {ofWork.timing(), ofBaseline.timing()};
}

}  // namespace bench
