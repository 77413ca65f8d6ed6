// Reference counts, the exception, and the misuse that ends the process.
#include <relaymesh/coreref.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "tests/common/strings/both_widths.h"
#include "tests/common/strings/dump_requests.h"
#include "tests/support/child_process.h"

namespace CORE {
namespace {

struct Counted : coreref {
    explicit Counted(int& deaths) : deaths{deaths} {}
    ~Counted() override { ++deaths; }
    int& deaths;
};

TEST(Lifetime, LastReleaseDeletesWhicheverThreadsTookPart) {
    int deaths = 0;
    auto* object = new Counted(deaths);
    EXPECT_EQ(object->AddRef(), 2);
    const auto churn = [object] {
        for (int i = 0; i < 200'000; ++i) {
            object->AddRef();
            object->Release();
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(deaths, 1);
}

TEST(Lifetime, SharedStringKeepsItsCountWhateverItIsGiven) {
    auto* shared = new wstr;
    EXPECT_EQ(shared->AddRef(), 2);
    *shared = wstr(1000, L'x');
    const wstr taken = std::move(*shared);
    EXPECT_EQ(taken.RefCount(), 1);
    EXPECT_EQ(taken.length(), 1000u);
    shared->clear();
    EXPECT_EQ(shared->capacity(), 128u);
    *shared = wstr();
    EXPECT_EQ(shared->Release(), 1);
    EXPECT_EQ(shared->Release(), 0);
}

TEST(Lifetime, ExceptionOwnsItsMessage) {
    wchar_t message[] = L"caf\xE9";
    const coreException original(ERROR_ACCESS_DENIED, message);
    message[0] = L'x';
    coreException copy(nullptr);
    EXPECT_EQ(wstr(copy).view(), L"");
    copy = original;
    EXPECT_NE(copy.message(), original.message());
    EXPECT_EQ(thrownBy([&] { coreException::rethrow(copy); }), "caf\xC3\xA9, Error = " + plain(mstr::formatError(5)));
}

TEST(Lifetime, DamageIsFoundAtReleaseAfterADumpRequest) {
    mstr s = "12345678";
    // The head guard, the flags guard, the byte length and the tail guard.
    for (const int offset : {-12, -6, -4, 9}) {
        const DumpRequests dumps;
        s.data()[offset] ^= 1;
        EXPECT_EQ(thrownBy([&] { s.clear(); }), "CORESTRING CORRUPTION") << offset;
        EXPECT_EQ(dumps.count(), 1);
        s.data()[offset] ^= 1;
    }
    EXPECT_EQ(plain(s), "12345678");
}

TEST_ROLE(misuse) {
    const DumpRequests dumps;
    std::set_terminate([] {
        support::tellParent(thrownBy([] { throw; }));
        std::_Exit(3);
    });
    coreref::CheckForCleanShutdown(args.at(0) != L"unchecked object");
    if (args[0] == L"string") {
        wstr(L"text").AddRef();
    } else if (args[0] == L"damaged string") {
        mstr("1").data()[2] = 0;
    } else {
        coreref().AddRef();
    }
    support::tellParent("survived");
    return 0;
}

TEST(Lifetime, DestroyingWhatIsStillHeldOrDamagedEndsTheProcess) {
    const std::pair<std::wstring, std::string> cases[] = {{L"object", "Delete of object with RefCount"},
                                                          {L"string", "Delete of object with RefCount"},
                                                          {L"damaged string", "CORESTRING CORRUPTION"},
                                                          {L"unchecked object", "survived"}};
    for (const auto& [what, outcome] : cases) {
        EXPECT_TRUE(support::ChildProcess::role("misuse", {what}).waitForLine(outcome)) << what;
    }
}

}  // namespace
}  // namespace CORE
