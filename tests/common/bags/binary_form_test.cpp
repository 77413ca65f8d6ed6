#include "tests/common/bags/bag_fixtures.h"

namespace CORE::test {
namespace {

const FlatBag kExample{
    .entries = {0, 1, 0,    0,    0,    2,      // a
                0, 1, 0x80, 0,    0,    3,      // b
                0, 1, 0xFF, 0xFF, 0xFF, 0xFF,   // c opens
                0, 1, 0,    0,    0,    1,      // d
                0, 0, 0xFF, 0xFF, 0xFF, 0xFF},  // c ends
    .bytes = {1, 2, 3},
    .text = {'a', 0, 'x', 0, 'y', 0, 'b', 0, 'c', 0, 'd', 0, '1', 0},
};

TEST(BinaryForm, IsFixedToTheByte) {
    const FlatBag flat = flatten(exampleBag(L"xy", L"1"));
    EXPECT_EQ(flat.entries, kExample.entries);
    EXPECT_EQ(flat.bytes, kExample.bytes);
    EXPECT_EQ(flat.text, kExample.text);

    PropertyBag bag = bagOf(L"old=1");
    EXPECT_TRUE(kExample.loadInto(bag));
    EXPECT_EQ(show(bag), "old=1 a=xy b=#010203 c={d=1}");
}

TEST(BinaryForm, EmptyThingsTakeNoRoom) {
    EXPECT_EQ(flatten(PropertyBag{}).entries, Bytes{});
    EXPECT_EQ(flatten(bagOf(L"=")).entries, Bytes(6));

    PropertyBag bag;
    EXPECT_TRUE(bag.load(0, nullptr, nullptr, nullptr));
    EXPECT_TRUE((FlatBag{{0, 0, 0x80, 0, 0, 0}, {}, {}}.loadInto(bag)));
    EXPECT_EQ(show(bag), "=");
}

TEST(BinaryForm, AwkwardBagsSurviveAtAnyAddress) {
    PropertyBag bag = awkwardBag();
    bag.add(L"n\0l"sv, L"");
    bag.add(wstr(65535, L'n'), wstr(70'000, L'v'));
    unsigned long chars = 1;
    unsigned long byteCount = 1;
    const unsigned long count = bag.flattenSizing(chars, byteCount);

    for (const size_t offset : {0, 1, 2, 3}) {
        constexpr uint8_t kUntouched = 0xA5;
        Bytes packet(offset + count * sizeof(propSizeEntry) + byteCount + chars * sizeof(wchar_t) + 1, kUntouched);
        auto* entries = reinterpret_cast<propSizeEntry*>(packet.data() + offset);
        auto* bytes = reinterpret_cast<uint8_t*>(entries + count);
        auto* text = reinterpret_cast<wchar_t*>(bytes + byteCount);
        bag.flatten(entries, bytes, text);
        EXPECT_EQ(packet.back(), kUntouched);

        PropertyBag loaded;
        EXPECT_TRUE(loaded.load(count, entries, bytes, text));
        EXPECT_EQ(show(loaded), show(bag));
    }
}

TEST(BinaryForm, AMalformedFormIsLoggedAndKeepsWhatCameBefore) {
    const auto changed = [](const std::function<void(FlatBag&)>& change) {
        FlatBag flat = kExample;
        change(flat);
        return flat;
    };
    const char* exceeds = "ERROR Message invalid, item exceeds its area";
    const struct {
        FlatBag flat;
        const char* kept;
        const char* logged;
    } cases[] = {
        {changed([](FlatBag& f) { f.entries.resize(24); }), "a=xy b=#010203 c={d=1}",
         "ERROR Message invalid, end when subbags"},
        {changed([](FlatBag& f) { f.entries[13] = 0; }), "a=xy b=#010203",
         "ERROR Message invalid, subbag end when no subbag"},
        {changed([](FlatBag& f) { f.entries.resize(11); }), "a=xy", exceeds},
        {changed([](FlatBag& f) { f.bytes.pop_back(); }), "a=xy", exceeds},
        {changed([](FlatBag& f) { f.text.pop_back(); }), "a=xy b=#010203 c={}", exceeds},
        {changed([](FlatBag& f) { f.entries[0] = 0xFF; }), "", exceeds},
        {changed([](FlatBag& f) { f.entries[2] = 0x7F; }), "", exceeds},
        {changed([](FlatBag& f) { f.entries[8] = 0xFF; }), "a=xy", exceeds},
    };
    LoggedLines log;
    for (const auto& [flat, kept, logged] : cases) {
        PropertyBag bag;
        EXPECT_FALSE(flat.loadInto(bag));
        EXPECT_EQ(show(bag), kept);
        EXPECT_EQ(log.take(), logged);
    }
}

TEST(BinaryForm, SizingRefusesWhatTheFormCannotHold) {
    const auto complaintAbout = [](const PropertyBag& bag) {
        unsigned long chars = 0;
        unsigned long bytes = 0;
        return thrownBy([&] { return bag.flattenSizing(chars, bytes); });
    };

    PropertyBag longName;
    longName.add(wstr(65536, L'n'), L"");
    EXPECT_EQ(complaintAbout(longName), "PropertyBag: name is too long for the binary form");

    PropertyBag nameless;
    nameless.addBag(L"", PropertyBag{}, false);
    EXPECT_EQ(complaintAbout(nameless), "PropertyBag: a sub bag needs a name in the binary form");

    // No string is that large, so this one only claims to be: its value word would be the mark of a sub-bag.
    wstr value;
    value.setBinary("x", 1);
    reinterpret_cast<_corestringBuf*>(value.data())[-1].byteLength = _corestringBuf::kBinaryMark | 0x7FFFFFFF;
    PropertyBag longValue;
    longValue.addConsume(L"b", &value);
    EXPECT_EQ(complaintAbout(longValue), "PropertyBag: value is too long for the binary form");

    // One mebibyte, shared 4096 times, is one byte more than the total's field holds.
    PropertyBag mebibyte;
    mebibyte.addBinary(L"b", Bytes(1 << 20).data(), 1 << 20);
    PropertyBag huge;
    for (int i = 0; i < 4095; ++i) huge.addBag(L"s", mebibyte, false);
    EXPECT_EQ(complaintAbout(huge), "nothing thrown");
    huge.addBag(L"s", mebibyte, false);
    EXPECT_EQ(complaintAbout(huge), "PropertyBag: bag is too large for the binary form");
}

}  // namespace
}  // namespace CORE::test
