// Bags nested to a given depth, as at and beyond PropertyBag::kMaxDepth.
#pragma once

#include <relaymesh/property_bag.h>

namespace support {

/// `levels` sub-bags, each inside the one before; the innermost holds "leaf=1".
inline CORE::PropertyBag nestedBag(size_t levels) {
    CORE::PropertyBag outer{L"leaf=1", nullptr};
    for (; levels != 0; --levels) {
        CORE::PropertyBag parent;
        parent.addBag(L"n", outer, false);
        outer &= parent;
    }
    return CORE::PropertyBag{outer.props()};
}

}  // namespace support
