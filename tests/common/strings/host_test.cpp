// The strings as a host sees them, from the other side of the DLL's boundary.
#include <relaymesh/coreref.h>

#include "tests/common/strings/both_widths.h"

namespace CORE {
namespace {

TEST(Host, CatchesWhatTheDllThrows) {
    ASSERT_NE(GetModuleHandleW(L"relaymesh.dll"), nullptr);
    EXPECT_EQ(thrownBy([] { wstr().setAt(0, L'x'); }), "Array bounds");
    try {
        coreException::rethrow(coreException(ERROR_ACCESS_DENIED, L"from the host"));
    } catch (const coreException& e) {
        EXPECT_EQ(e.code(), DWORD{ERROR_ACCESS_DENIED});
        EXPECT_STREQ(e.message(), L"from the host");
    }
}

TEST(Host, OwnsWhatTheDllMakesAndTheOtherWayRound) {
    corestrvec<wchar_t> pieces{L"host"};
    wstr::printf(L"%d,%S", 1, "dll").split(pieces, L',');
    EXPECT_EQ(plain(pieces.join(L' ') + L'!' << 2), "host 1 dll!2");
    EXPECT_EQ(plain(mstr(" a=1").trim().splitMap(';', '=', false).at("A")), "1");

    struct HostObject : coreref {};
    EXPECT_EQ((new HostObject)->Release(), 0);
    EXPECT_TRUE(coreref::m_CheckForCleanShutdown);
}

}  // namespace
}  // namespace CORE
