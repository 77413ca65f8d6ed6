// Secrets must be gone from memory before it returns to the heap.
#include <relaymesh/msg_binary.h>

#include "tests/common/bags/bag_fixtures.h"
#include "tests/support/secret_watch.h"

namespace CORE::test {
namespace {

constexpr std::wstring_view kSecret = L"s3cr3t!";
constexpr size_t kSecretBytes = kSecret.size() * sizeof(wchar_t);

template <class Action>
bool exposes(const Action& action) {
    const support::SecretWatch watch{byteView(kSecret.data(), kSecretBytes)};
    action();
    return watch.exposed();
}

TEST(Wiping, AMarkedBufferLeavesNothingBehind) {
    void (*const changes[])(MsgBinary&) = {
        [](MsgBinary&) {},
        [](MsgBinary& buffer) { buffer.append("more", 4); },
        [](MsgBinary& buffer) { buffer.resize(100'000); },
        [](MsgBinary& buffer) { buffer.resize(1); },
        [](MsgBinary& buffer) { buffer.resize(0); },
        [](MsgBinary& buffer) { buffer.size = 1; },
        [](MsgBinary& buffer) { buffer.set("other", 5, true, true, false); },
        [](MsgBinary& buffer) { buffer = MsgBinary{}; },
    };
    for (const auto change : changes) {
        for (const bool wipe : {false, true}) {
            const bool exposed = exposes([&] {
                MsgBinary buffer{kSecret.data(), kSecretBytes, true, true, wipe};
                change(buffer);
            });
            EXPECT_EQ(exposed, !wipe);
        }
    }
}

TEST(Wiping, SettingWithTheMarkWipesTheOldBytesToo) {
    MsgBinary buffer{kSecret.data(), kSecretBytes, true, true, false};
    EXPECT_FALSE(exposes([&] { buffer.set("other", 5, true, true, true); }));
    EXPECT_TRUE(buffer.wipe);
}

TEST(Wiping, CopiesOfABagKeepTheFlagOfTextAndBinaryValues) {
    for (const bool binary : {false, true}) {
        for (const bool wipe : {false, true}) {
            const bool exposed = exposes([&] {
                wstr value = kSecret;
                if (binary) value.setBinary(kSecret.data(), kSecretBytes);
                if (wipe) value.addFlags(wstr::kWipe);
                PropertyBag bag;
                bag.add(L"added", value);
                bag.setConsume(L"consumed", &value);
                PropertyBag copy{bag};
                copy.addBag(L"inner", bag, true);
                PropertyBag merged = bagOf(L"added=old");
                merged.merge(&copy, true, true);
            });
            EXPECT_EQ(exposed, !wipe);
        }
    }
}

TEST(Wiping, RemoveAndWipeClearsNameAndValueForEveryHolder) {
    for (const bool all : {false, true}) {
        PropertyBag bag = bagOf(L"other=1");
        bag.add(kSecret, kSecret);
        bag.addBinary(kSecret.data(), kSecret.data(), kSecretBytes);
        EXPECT_FALSE(exposes([&] { bag.removeAndWipe(kSecret.data(), all); }));
        EXPECT_EQ(bag.size(), all ? 1u : 2u);
    }

    PropertyBag bag;
    bag.addBag(L"shared", bagOf(L"k=1"), false);
    PropertyBag holder;
    holder.merge(&bag, false, false);
    bag.removeAndWipe(L"shared", false);
    EXPECT_EQ(show(holder), "={k=1}");
}

}  // namespace
}  // namespace CORE::test
