// What the strings ask of the heap and of the system, seen by standing in between.
#include <bit>
#include <cwchar>
#include <functional>

#include "tests/common/strings/both_widths.h"
#include "tests/common/strings/dump_requests.h"
#include "tests/support/child_process.h"
#include "tests/support/secret_watch.h"
#include "wine/stand_in.h"

extern "C" void* (*__imp_malloc)(size_t);

namespace {

// By thread, because the library has threads of its own.
thread_local int t_collations = 0;
constinit size_t g_modulePathLength = 0;

/// While it lives, counts this thread's allocations, and refuses the one of number `refused` (from 1) if asked to.
class AllocationWatch {
public:
    explicit AllocationWatch(int refused = 0) {
        thread_ = GetCurrentThreadId();
        count_ = 0;
        refused_ = refused;
        realMalloc_ = __imp_malloc;
        realRealloc_ = __imp_realloc;
        support::redirect(__imp_malloc, +[](size_t size) { return admit() ? realMalloc_(size) : nullptr; });
        support::redirect(
            __imp_realloc, +[](void* block, size_t size) { return admit() ? realRealloc_(block, size) : nullptr; });
    }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;
    ~AllocationWatch() {
        support::redirect(__imp_malloc, realMalloc_);
        support::redirect(__imp_realloc, realRealloc_);
    }

    int count() const { return count_; }

private:
    static bool admit() { return GetCurrentThreadId() != thread_ || ++count_ != refused_; }

    static inline DWORD thread_;
    static inline int count_;
    static inline int refused_;
    static inline void* (*realMalloc_)(size_t);
    static inline void* (*realRealloc_)(void*, size_t);
};

int WINAPI watchedCompare(LCID locale, DWORD flags, const wchar_t* a, int aLength, const wchar_t* b, int bLength) {
    ++t_collations;
    // By the command line, since the library compares texts while it loads.
    if (std::wcsstr(GetCommandLineW(), L"czech")) locale = MAKELANGID(LANG_CZECH, SUBLANG_DEFAULT);
    return RMX_REAL(L"kernel32.dll", CompareStringW)(locale, flags, a, aLength, b, bLength);
}

DWORD WINAPI longModulePath(HMODULE module, wchar_t* buffer, DWORD room) {
    if (g_modulePathLength == 0) return RMX_REAL(L"kernel32.dll", GetModuleFileNameW)(module, buffer, room);
    *std::fill_n(buffer, std::min<size_t>(g_modulePathLength, room - 1), L'p') = 0;
    return static_cast<DWORD>(std::min<size_t>(g_modulePathLength, room));
}

/// 31 January 2024, 23:45:07.025 UTC.
void WINAPI stoppedClock(FILETIME* now) {
    const SYSTEMTIME time{2024, 1, 0, 31, 23, 45, 7, 25};
    SystemTimeToFileTime(&time, now);
}

BOOL WINAPI oneHourEast(const FILETIME* utc, FILETIME* local) {
    *local = std::bit_cast<FILETIME>(std::bit_cast<int64_t>(*utc) + 36'000'000'000);
    return TRUE;
}

}  // namespace

RMX_REPLACE(CompareStringW, watchedCompare);
RMX_REPLACE(GetModuleFileNameW, longModulePath);
RMX_REPLACE(GetSystemTimeAsFileTime, stoppedClock);
RMX_REPLACE(FileTimeToLocalFileTime, oneHourEast);

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(Heap);

TYPED_TEST(Heap, EmptyStringsAndMovesAllocateNothing) {
    Str text = t("some text");
    const AllocationWatch allocations;
    Str other(0, 'x');
    other = Str(other) + Str(nullptr) + text.left(0);
    (void)other._wstr()._mstr();
    other = std::move(text);
    (void)other.wildMatch(other, false);
    (void)other.toInt();
    EXPECT_EQ(allocations.count(), 0);
    (void)other.copy();
    EXPECT_EQ(allocations.count(), 1);
}

TYPED_TEST(Heap, NoSecretIsLeftInMemoryThatIsGivenUp) {
    const Str secret = t("s3cr3t");
    const Str source = t("'  %41 &lt; \n s3cr3t'");
    const ByteView secretBytes = byteView(secret.c_str(), secret.length() * sizeof(TypeParam));
    for (const bool flagged : {false, true}) {
        const support::SecretWatch watch{secretBytes};
        Str s;
        s.assign(source, npos, flagged ? Str::kWipe : 0);
        s.unquote(t("'")).trim().toWindowsCrLf().expandEnv().insert(1, s);
        s.append('x', 1000).replace(0, 1, nullptr).findiAndReplace(t("X"), t("yy"));
        s = s.xmlPrepare().xmlUnPrepare().uriDecode(true).noOctal();
        (void)s._wstr()._mstr()._wstr();
        (void)s.findri(t("z"));
        s.reserve(5000);
        s.resize(1);
        s.clear();
        EXPECT_EQ(watch.exposed(), !flagged);
    }

    const support::SecretWatch watch{secretBytes};
    Str unflagged = source;
    unflagged.setSize(1);
    unflagged.clearAndWipe();
    EXPECT_FALSE(watch.exposed());
}

TYPED_TEST(Heap, ShrinkingInPlaceWipesWhatIsCutOff) {
    Str s;
    s ^= t("xx s3cr3t");
    s.setSize(2);
    EXPECT_EQ(plain(Str(s.c_str(), 9)), "xx" + std::string(7, '\0'));
}

TYPED_TEST(Heap, ExhaustionRequestsADumpAndChangesNothing) {
    for (const unsigned short flags : {0, 1}) {
        Str s = t("kept");
        s.addFlags(flags);
        const DumpRequests dumps;
        EXPECT_EQ(thrownBy([&] {
                      const AllocationWatch refusal{1};
                      s.insert(2, 'x');
                  }),
                  "OutOfMem");
        EXPECT_EQ(dumps.count(), 1);
        EXPECT_EQ(plain(s), "kept");
    }
}

TYPED_TEST(Heap, AnEditThatRunsOutOfMemoryLeavesAWholeTextNeverACutOne) {
    const DumpRequests dumps;
    const corestrmap<TypeParam> map(t("x=XXXX"), t("y=YYYY"));
    struct Edit {
        std::function<void(Str&)> apply;
        Texts whole;  ///< what the text may be after an interrupted edit, the finished one last
    };
    const Edit edits[] = {
        {[](Str& s) { s.findAndReplace(t("-"), t("+++")); }, {"x-y-x-y", "x+++y+++x+++y"}},
        // Each entry is one replace-all; those done before the failure stay done.
        {[&](Str& s) { s.substitute(map); }, {"x-y-x-y", "XXXX-y-XXXX-y", "XXXX-YYYY-XXXX-YYYY"}},
        {[&](Str& s) { s.substituteEnclosed(map, t("%"), t("%")); }, {"%x%-%y%-%x%", "XXXX-YYYY-XXXX"}},
    };
    for (const Edit& edit : edits) {
        const Str original = t(edit.whole.front());
        for (int refused = 1;; ++refused) {
            Str s = original;
            const std::string thrown = thrownBy([&] {
                const AllocationWatch refusal{refused};
                edit.apply(s);
            });
            if (thrown == "nothing") {
                EXPECT_EQ(plain(s), edit.whole.back());
                break;
            }
            EXPECT_EQ(thrown, "OutOfMem");
            EXPECT_THAT(edit.whole, testing::Contains(plain(s))) << "allocation " << refused;
        }
    }
}

TEST(Collation, IsAskedOnlyWhenTheAnswerIsOpen) {
    const wstr name = L"Worker-Name";
    const wstr accented = L"caf\xE9";
    ASSERT_FALSE(name.equalsi(L"the first use studies the locale"));
    t_collations = 0;
    EXPECT_TRUE(accented == wstr(accented) && accented.comparei(L"caf\xE9") == 0 && !(accented < accented));
    EXPECT_TRUE(name.equalsi(L"WORKER-name") && name != L"WORKER-name" && !name.equalsi(L"WorkerName"));
    EXPECT_EQ(t_collations, 0);
    EXPECT_TRUE(accented.equalsi(L"CAF\xC9"));
    EXPECT_EQ(t_collations, 1);
}

TEST_ROLE(czech) {
    return wstr::equalsi(L"ch", L"CH") && !wstr::equalsi(L"ch", L"cH") ? 0 : 1;
}

TEST(Collation, TakesNoShortCutWhereTwoLettersSortAsOne) {
    EXPECT_EQ(support::ChildProcess::role("czech").wait(), 0u);
}

TEST(SystemNames, LongModulePathIsWhole) {
    for (const size_t length : {MAX_PATH - 1, MAX_PATH, 2047, 32'767}) {
        g_modulePathLength = length;
        EXPECT_EQ(plain(wstr::getModuleName()), std::string(length, 'p'));
    }
    g_modulePathLength = 0;
}

TEST(TimeStamps, StandardFormCarriesTheOffset) {
    EXPECT_EQ(plain(wstr::timeStampStandard(true, 0)), "2024-01-31T23:45:07.025Z");
    EXPECT_EQ(plain(wstr::timeStampStandard(true, 60)), "2024-01-31T22:45:07.025-01:00");
    EXPECT_EQ(plain(mstr::timeStampStandard(true, -330)), "2024-02-01T05:15:07.025+05:30");
    EXPECT_EQ(plain(mstr::timeStampStandard(false, 120)), "2024-02-01T00:45:07.025+01:00");
}

}  // namespace
}  // namespace CORE
