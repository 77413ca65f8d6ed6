#include <relaymesh/ref.h>

#include <thread>

#include "libs/common/bags/properties.h"
#include "tests/common/bags/bag_fixtures.h"

namespace CORE::test {
namespace {

TEST(WholeBag, TextsAreSplitAtTheirFirstEqualsSign) {
    const PropertyBag bag = bagOf(L"a=b=c", L"abc", L"=v", L"");
    EXPECT_EQ(show(bag), "a=b=c abc= =v =");
    EXPECT_EQ(utf8(bag.getName(0)), "a");
}

TEST(WholeBag, CopiesAreDeepAndAssignmentReachesSharers) {
    PropertyBag original = exampleBag(L"1", L"x");
    const PropertyBag copy{original};
    PropertyBag assigned = bagOf(L"old=1");
    const PropertyBag sharer{assigned.props()};
    assigned = original;

    original.getBag(L"c").set(L"d", L"changed");
    original.set(L"a", L"changed");
    EXPECT_EQ(show(original), "a=changed b=#010203 c={d=changed}");
    EXPECT_EQ(show(copy), "a=1 b=#010203 c={d=x}");
    EXPECT_EQ(show(sharer), "a=1 b=#010203 c={d=x}");
}

TEST(WholeBag, AssigningFromARelativeGivesItsContent) {
    PropertyBag bag = exampleBag(L"1", L"x");
    const PropertyBag& self = bag;
    bag = self;
    bag = PropertyBag{bag.props()};
    EXPECT_EQ(show(bag), "a=1 b=#010203 c={d=x}");

    PropertyBag inner = bag.getBag(L"c");
    inner = bag;
    EXPECT_EQ(show(bag), "a=1 b=#010203 c={a=1 b=#010203 c={d=x}}");

    bag = bag.getBag(L"c").getBag(L"c");
    EXPECT_EQ(show(bag), "d=x");
}

TEST(WholeBag, AttachSharesTheBagOrOneOfItsSubBags) {
    PropertyBag bag = exampleBag(L"1", L"x");
    PropertyBag handle;
    handle.attach(bag, L"");
    EXPECT_EQ(handle.props(), bag.props());
    handle.attach(&bag, L"C");
    handle.add(L"e", L"y");
    for (const wchar_t* noBag : {L"a", L"missing"}) {
        handle.attach(bag, noBag);
        EXPECT_EQ(handle.size(), 0u);
        handle.add(L"lost", L"");
    }

    // The only reference to a list survives being shared with itself, and a sub-bag outlives its parent.
    bag &= bag;
    bag.attach(bag, nullptr);
    EXPECT_EQ(show(bag), "a=1 b=#010203 c={d=x e=y}");
    bag.attach(bag, L"c");
    EXPECT_EQ(show(bag), "d=x e=y");
}

TEST(WholeBag, DetachLeavesSharersAlone) {
    const PropertyBag original = bagOf(L"a=1");
    PropertyBag handle{original.props()};
    handle.detach(true);
    handle.add(L"b", L"2");
    const Properties* list = handle.props();
    handle.detach(true);
    EXPECT_EQ(handle.props(), list);
    EXPECT_EQ(show(handle), "a=1 b=2");
    handle.detach(false);
    EXPECT_EQ(show(handle), "");

    handle &= original;
    handle.detach(false);
    EXPECT_EQ(show(handle), "");
    EXPECT_EQ(show(original), "a=1");
}

TEST(WholeBag, EqualityFollowsItsFlags) {
    const struct {
        PropertyBag a, b;
        bool loose, caseSensitive, ordered;
    } cases[] = {
        {{}, {}, true, true, true},
        {bagOf(L"a=1"), bagOf(L"a=1", L"b=2"), false, false, false},
        {bagOf(L"a=1", L"b=2"), bagOf(L"B=2", L"A=1"), true, true, false},
        {bagOf(L"a=x"), bagOf(L"A=X"), true, false, true},
        {bagOf(L"a=x"), bagOf(L"a=x\1"), false, false, false},
        {bagOf(L"x=1", L"x=1"), bagOf(L"x=1", L"x=2"), true, true, false},
        {bagOf(L"x=1", L"x=2"), bagOf(L"x=1", L"x=2"), false, false, true},
        {exampleBag(L"1", L"x"), exampleBag(L"1", L"X"), true, false, true},
        {exampleBag(L"1", L"x"), exampleBag(L"1", L"y"), false, false, false},
    };
    for (const auto& [a, b, loose, caseSensitive, ordered] : cases) {
        SCOPED_TRACE(show(a) + " | " + show(b));
        EXPECT_EQ(a == b, loose);
        EXPECT_EQ(a != b, !loose);
        EXPECT_EQ(a.equal(b, true, false), caseSensitive);
        EXPECT_EQ(a.equal(b, false, true), ordered);
    }
}

TEST(WholeBag, ItemsOfDifferentKindsOrBytesAreNeverEqual) {
    std::vector<PropertyBag> bags(6);
    bags[0].add(L"x", L"A");
    bags[1].addBinary(L"x", L"A", 2);
    bags[2].addBinary(L"x", L"A", 1);
    bags[3].addBinary(L"x", L"a", 2);
    bags[4].add(L"x", L"");
    bags[5].addBag(L"x", PropertyBag{}, true);
    for (const PropertyBag& a : bags) {
        for (const PropertyBag& b : bags) EXPECT_EQ(a == b, &a == &b) << show(a) << " | " << show(b);
    }
}

TEST(WholeBag, MergeFollowsItsFlags) {
    const struct {
        bool overwrite, copyBags;
        const char* expected;
    } cases[] = {
        {false, true, "A=mine c={d=x} x=1 new={k=1}"},
        {false, false, "A=mine c={d=x} x=1 new={k=late}"},
        {true, true, "A={k=1} c=text x=2 new={k=1}"},
        {true, false, "A={k=late} c=text x=2 new={k=late}"},
    };
    for (const auto& [overwrite, copyBags, expected] : cases) {
        PropertyBag inner = bagOf(L"k=1");
        PropertyBag other = bagOf(L"x=1", L"x=2", L"c=text");
        other.addBag(L"a", inner, false);
        other.addBag(L"new", inner, false);
        PropertyBag bag = bagOf(L"A=mine");
        bag.addBag(L"c", bagOf(L"d=x"), false);

        bag.merge(&other, overwrite, copyBags);
        inner.set(L"k", L"late");
        EXPECT_EQ(show(bag), expected);
    }
}

TEST(WholeBag, MergesItselfAndASubBagThatItOverwrites) {
    PropertyBag bag = bagOf(L"a=1");
    bag.addBag(L"c", bagOf(L"c=flat", L"d=2"), false);
    bag.merge(&bag, true, true);
    const PropertyBag inner = bag.getBag(L"c");
    bag.merge(&inner, true, true);
    EXPECT_EQ(show(bag), "a=1 c=flat d=2");
}

TEST(WholeBag, HeapHandlesAreCountedAndMayBeReleasedOnAnyThread) {
    PropertyBag bag = exampleBag(L"1", L"x");
    const auto handle = Ref<PropertyBag>::adopt(bag.getBagPtr(L"c"));
    EXPECT_EQ(handle->AddRef(), 2);
    EXPECT_EQ(handle->Release(), 1);

    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20'000; ++round) {
                const Ref<PropertyBag> counted = handle;
                const PropertyBag sharer{counted->props()};
            }
        });
    }
    bag.clear();
    threads.clear();
    EXPECT_EQ(handle->RefCount(), 1);
    EXPECT_EQ(show(*handle), "d=x");
}

TEST(WholeBag, WhatWalksABagThrowsBeyondTheDepthLimit) {
    const std::function<void(const PropertyBag&)> walks[] = {
        [](const PropertyBag& bag) { (void)PropertyBag{bag}; },
        [](const PropertyBag& bag) { (void)(bag == PropertyBag{bag.props()}); },
        [](const PropertyBag& bag) { flatten(bag); },
        [](const PropertyBag& bag) { (void)bag.flatten(true); },
        [](const PropertyBag& bag) { (void)bag.flattenForJson(); },
        [](const PropertyBag& bag) { (void)bag.flattenForDisplay(L"\n"); },
        [](const PropertyBag& bag) { (void)bag.flattenForDisplayXML(L"\n"); },
    };
    const PropertyBag deepest = nestedBag(PropertyBag::kMaxDepth);
    const PropertyBag tooDeep = nestedBag(kTooDeep);
    const PropertyBag abyss = nestedBag(100'000);  // Its destruction is a walk too.
    for (const auto& walk : walks) {
        EXPECT_NO_THROW(walk(deepest));
        EXPECT_THROW(walk(tooDeep), coreException);
        EXPECT_THROW(walk(abyss), coreException);
    }

    PropertyBag target = bagOf(L"a=1");
    EXPECT_THROW(target = tooDeep, coreException);
    EXPECT_EQ(show(target), "a=1");
}

// The deepest branch comes after shallower ones, and a bag far beyond the limit is looked into only so far.
TEST(WholeBag, ABagReachesTheDepthOfItsDeepestSubBag) {
    PropertyBag branches = bagOf(L"flat=1");
    branches.addBag(L"shallow", bagOf(L"x=1"), false);
    branches.addBag(L"deep", nestedBag(PropertyBag::kMaxDepth - 1), false);
    const struct {
        PropertyBag bag;
        size_t depth;
    } cases[] = {{bagOf(L"flat=1"), 0}, {branches, PropertyBag::kMaxDepth}, {nestedBag(kTooDeep), kTooDeep}};
    for (const auto& [bag, depth] : cases) {
        EXPECT_TRUE(reachesDepth(*bag.props(), depth)) << depth;
        EXPECT_FALSE(reachesDepth(*bag.props(), depth + 1)) << depth;
    }
    EXPECT_TRUE(reachesDepth(*nestedBag(100'000).props(), PropertyBag::kMaxDepth));
}

}  // namespace
}  // namespace CORE::test
