#pragma once

#include "bench/measure.h"

namespace bench {

struct BagTiming {
    Timing encode;
    Timing decode;
};

/// Writes and reads the binary form of a bag with that many short items.
BagTiming measureBag(int items);

}  // namespace bench
