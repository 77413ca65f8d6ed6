#include <gtest/gtest.h>
#include <relaymesh/msg_binary.h>

#include <string>

namespace CORE {
namespace {

/// Such as "owns abc" or "borrows abc".
std::string show(const MsgBinary& buffer) {
    EXPECT_EQ(buffer.data == nullptr, buffer.size == 0);
    return (buffer.owned ? "owns " : "borrows ") + std::string(buffer.data, buffer.data + buffer.size);
}

TEST(MsgBinary, CopiesBorrowsOrAdopts) {
    char bytes[] = "abc";
    const MsgBinary copy{bytes, 3, true, false, false};
    const MsgBinary borrower{bytes, 3, false, false, false};
    const MsgBinary adopter{_strdup(bytes), 3, false, true, false};
    bytes[0] = 'X';
    EXPECT_EQ(show(copy), "owns abc");
    EXPECT_EQ(show(borrower), "borrows Xbc");
    EXPECT_EQ(show(adopter), "owns abc");
    EXPECT_EQ(show(MsgBinary{bytes, 0, true}), "owns ");
}

TEST(MsgBinary, ChangingBorrowedBytesCopiesThemFirst) {
    const char bytes[] = "abc";
    MsgBinary buffer{bytes, 2, false};
    EXPECT_TRUE(buffer.append(nullptr, 0));
    EXPECT_EQ(show(buffer), "borrows ab");
    EXPECT_TRUE(buffer.append("XY", 2));
    EXPECT_EQ(show(buffer), "owns abXY");

    EXPECT_TRUE(buffer.set(bytes, 3, false));
    EXPECT_TRUE(buffer.resize(2));
    EXPECT_EQ(show(buffer), "owns ab");
    EXPECT_TRUE(buffer.resize(0));
    EXPECT_EQ(show(buffer), "owns ");
}

TEST(MsgBinary, TheSourceMayLieInTheBuffer) {
    for (const bool wipe : {false, true}) {
        MsgBinary buffer{"abcd", 4, true, true, wipe};
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(buffer.append(buffer.data, buffer.size));
        EXPECT_TRUE(buffer.set(buffer.data + buffer.size - 6, 6, true));
        EXPECT_TRUE(buffer.set(buffer.data + 1, 4, false));
        EXPECT_EQ(show(buffer), "owns dabc");
        EXPECT_EQ(buffer.wipe, wipe);
    }
}

TEST(MsgBinary, ExhaustedMemoryIsAResult) {
    constexpr size_t kTooMuch = SIZE_MAX / 4;
    const char bytes[] = "abc";
    for (const bool copy : {false, true}) {
        MsgBinary buffer{bytes, 3, copy};
        EXPECT_FALSE(buffer.resize(kTooMuch));
        EXPECT_FALSE(buffer.append(bytes, kTooMuch));
        EXPECT_FALSE(buffer.append(bytes, SIZE_MAX));
        EXPECT_EQ(show(buffer), copy ? "owns abc" : "borrows abc");
        EXPECT_FALSE(buffer.set(bytes, kTooMuch, true));
        EXPECT_EQ(show(buffer), "owns ");
    }
}

TEST(MsgBinary, TakingKeepsEachWipeMarkAndMovingCarriesIt) {
    MsgBinary secret{"abc", 3, true, true, true};
    const uint8_t* bytes = secret.data;
    MsgBinary moved{std::move(secret)};
    MsgBinary assigned{"old", 3, true};
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.wipe);

    MsgBinary taker;
    taker.take(assigned);
    taker.take(taker);
    EXPECT_EQ(taker.data, bytes);
    EXPECT_FALSE(taker.wipe);
    EXPECT_EQ(show(assigned), "owns ");

    MsgBinary borrower{"xyz", 3, false};
    taker.take(borrower);
    EXPECT_EQ(show(taker), "borrows xyz");
    EXPECT_EQ(show(borrower), "owns ");
}

}  // namespace
}  // namespace CORE
