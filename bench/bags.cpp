#include "bench/bags.h"

#include <relaymesh/property_bag.h>

#include <string>

#include "libs/common/bytes.h"

namespace bench {

BagTiming measureBag(int items) {
    CORE::PropertyBag bag;
    for (int item = 0; item < items; ++item) bag.addInt((L"Item" + std::to_wstring(item)).c_str(), item);

    CORE::Bytes entries, bytes, text;
    const Timing encode = measure([&] {
        unsigned long characters = 0, binarySize = 0;
        entries.resize(bag.flattenSizing(characters, binarySize) * sizeof(CORE::propSizeEntry));
        bytes.resize(binarySize);
        text.resize(characters * sizeof(wchar_t));
        bag.flatten(reinterpret_cast<CORE::propSizeEntry*>(entries.data()), bytes.data(),
                    reinterpret_cast<wchar_t*>(text.data()));
    });
    const Timing decode = measure([&] {
        CORE::PropertyBag loaded;
        require(loaded.load(entries, bytes, text) && loaded.size() == bag.size(), "a bag did not load");
    });
    return {encode, decode};
}

}  // namespace bench
