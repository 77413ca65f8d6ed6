// The flat interface's bags, locks, threads, texts and log, none of which needs a running framework.
#include <gmock/gmock.h>
#include <relaymesh/coreexception.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>
#include <relaymesh/rmx.h>

#include "tests/support/log_capture.h"

namespace CORE {
namespace {

// Copies the text before giving it back with rmx_free, as the caller owns what the called
// functions return. The text must not be null.
std::wstring taken(wchar_t* text) {
    const std::wstring copy = text;
    rmx_free(text);
    return copy;
}

// The number is set in the sub-bag only after it was put into the original and the original was
// copied. The attached bag sees -7; the copy has a sub-bag of its own without "n", which reads as
// 0.
TEST(FlatValues, AnAttachedBagSharesAndACopyDoesNot) {
    PropertyBag original, attached, copy, sub;
    rmx_bagAttach(&attached, &original);
    rmx_bagSetBag(&original, L"sub", &sub);
    rmx_bagCopy(&copy, &original);
    rmx_bagSetInt(&sub, L"n", -7);
    const auto numberIn = [](PropertyBag& bag) {
        // The returned bag carries a reference that the caller must drop, so adopt takes it over
        // without adding another.
        return rmx_bagGetInt(Ref<PropertyBag>::adopt(rmx_bagGetBagIndex(&bag, 0)).get(), L"n");
    };
    EXPECT_EQ(numberIn(attached), -7);
    EXPECT_EQ(numberIn(copy), 0);

    // Replacing the whole content of the original must show through the attachment as well: its
    // first item is now "n" instead of "sub".
    rmx_bagCopy(&original, &sub);
    EXPECT_EQ(taken(rmx_bagGetNameDUP(&attached, 0)), L"n");
    EXPECT_EQ(rmx_bagGetULong(&attached, L"missing"), 0u);
}

TEST(FlatValues, AnIndexMustNameAnItemOfTheRightKind) {
    PropertyBag bag, sub;
    rmx_bagAdd(&bag, L"text", L"010");
    rmx_bagAddBag(&bag, L"sub", &sub);
    EXPECT_EQ(rmx_bagGetIntIndex(&bag, 0), 10) << "not octal";
    // Turns each given function into a call of its own with the same index, so one that fails to
    // throw is not hidden by the others.
    const auto expectThrows = [&](size_t index, auto... functions) {
        EXPECT_THAT((std::vector<std::function<void()>>{[&] { functions(&bag, index); }...}),
                    testing::Each(testing::Throws<coreException>()))
            << index;
    };
    // Index 0 is the text, 1 the sub-bag and 2 lies past the end. Reading a value must throw for a
    // bag just as for an item that does not exist.
    for (const size_t index : {1, 2}) {
        expectThrows(index, rmx_bagGetIndex, rmx_bagGetIndexDUP, rmx_bagGetBOOLIndex, rmx_bagGetIntIndex,
                     rmx_bagGetInt64Index, rmx_bagGetULongIndex);
    }
    // These functions accept either kind of item or a bag, so only the index past the end is
    // tried.
    expectThrows(2, rmx_bagIsBagIndex, rmx_bagGetName, rmx_bagGetNameDUP, rmx_bagGetBagIndex, rmx_bagRemoveIndex);
}

TEST(FlatValues, NullTextsAreEmptyOnes) {
    PropertyBag bag;
    rmx_bagAdd(&bag, L"a", nullptr);
    rmx_bagSet(&bag, L"b", nullptr);
    EXPECT_EQ(rmx_bagSize(&bag), 2u);
    EXPECT_STREQ(rmx_bagGetIndex(&bag, 0), L"");
    EXPECT_STREQ(rmx_bagGet(&bag, nullptr), L"");
    EXPECT_THAT(taken(rmx_bagFlatten(&bag)), testing::HasSubstr(L"\r\n"));

    // The size is 2 again with "ErrorText" among the items, so "a" and "b" cannot both have
    // stayed. ERROR_ACCESS_DENIED is 5, and a null text is replaced by one that is not empty.
    rmx_bagSetError(&bag, ERROR_ACCESS_DENIED, nullptr);
    EXPECT_EQ(rmx_bagSize(&bag), 2u);
    EXPECT_EQ(rmx_bagGetError(&bag), 5u);
    EXPECT_STRNE(rmx_bagGet(&bag, L"ErrorText"), L"");
}

TEST(FlatValues, ThreadsMeetAtLocksAndWaitHandles) {
    struct Shared {
        RmxLock* lock = rmx_getLock();
        RmxWaitHandle* entered = rmx_getWaitHandle();
        RmxWaitHandle* other = rmx_getWaitHandle();
    } shared;
    const auto enter = [](void* argument) -> unsigned long {
        const Shared with = *static_cast<Shared*>(argument);
        rmx_lock(with.lock);
        rmx_unlock(with.entered);
        rmx_unlock(with.lock);
        return 0;
    };
    // The lock is taken before the thread starts, so the thread cannot get past its first line and
    // "entered" stays unset for the 50 ms.
    rmx_lock(shared.lock);
    ASSERT_TRUE(rmx_run(nullptr, enter, &shared));
    EXPECT_FALSE(rmx_wait(shared.entered, 50));
    // The second handle breaks off the wait for the first, which rmx_waitEx reports as false.
    rmx_waitSignal(shared.other);
    EXPECT_FALSE(rmx_waitEx(shared.entered, shared.other));
    rmx_unlock(shared.lock);
    EXPECT_TRUE(rmx_waitEx(shared.entered, shared.other));
    EXPECT_FALSE(rmx_wait(shared.entered, 0)) << "one wait resets it";

    rmx_lock(shared.lock);  // The thread has let go of everything.
    rmx_unlock(shared.lock);
    rmx_releaseLock(shared.lock);
    for (RmxWaitHandle* handle : {shared.entered, shared.other}) rmx_releaseWaitHandle(handle);
}

// rmx_sysmsg fills in its arguments, while rmx_sysmsg_ext takes the text as it stands. If that one
// were formatted, its "%s" would read an argument that nobody passed.
TEST(FlatValues, OnlyAFormatIsFormatted) {
    const support::LogCapture log;
    rmx_sysmsg(kWarn, L"%s is %d", L"it", 7);
    rmx_sysmsg_ext(kInfo, L"100%s sure");
    EXPECT_TRUE(log.has(L"it is 7", kWarn) && log.has(L"100%s sure", kInfo)) << log.dump();
}

TEST(FlatValues, AMessageIdIsABareLowerCaseUuid) {
    std::wstring id = taken(rmx_newMessageId());
    EXPECT_NE(id, taken(rmx_newMessageId()));
    // Turns each lower-case hex digit into an x, so one comparison checks both lengths and
    // hyphens. Upper-case letters or braces would remain and fail it.
    std::ranges::replace_if(id, [](wchar_t c) { return wcschr(L"0123456789abcdef", c); }, L'x');
    EXPECT_EQ(id, L"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
}

}  // namespace
}  // namespace CORE
