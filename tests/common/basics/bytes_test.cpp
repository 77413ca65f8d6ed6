/*
 * Numbers of both byte orders go into a seven-byte buffer and come back, and an access that does
 * not fit has to fail without touching memory.
 */
#include "libs/common/bytes.h"

#include <gmock/gmock.h>

#include "tests/support/guarded_buffer.h"

namespace CORE {
namespace {

TEST(Bytes, BothByteOrdersSurviveAndNothingPassesTheEnd) {
    Bytes buffer(7);
    ByteWriter out{buffer};
    out.bigEndian<uint32_t>(0x01020304);
    out.littleEndian<uint16_t>(0x0605);
    EXPECT_FALSE(out.failed());
    out.bigEndian<uint16_t>(0xFFFF);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6, 0}));

    const support::GuardedBuffer guarded{buffer};
    ByteReader in{guarded.bytes()};
    EXPECT_EQ(in.bigEndian<uint32_t>(), 0x01020304u);
    EXPECT_EQ(in.littleEndian<uint16_t>(), 0x0605);
    EXPECT_FALSE(in.failed());
    // Added to the offset 6, this count wraps to 5 and would pass a bounds check made by addition.
    EXPECT_TRUE(in.take(UINT64_MAX).empty());
    EXPECT_TRUE(in.take(1).empty()) << "a failed reader stays failed";
    EXPECT_TRUE(in.failed());
}

}  // namespace
}  // namespace CORE
