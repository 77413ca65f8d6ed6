/*
 * Checks reading and writing of files as text in either encoding or as raw bytes. Each test gets
 * its own fixture, whose one file is reached by a wide and by a narrow name, so both string
 * classes work on the same bytes. Failures show as a false result plus the thread's last error,
 * which has to be read before another system call replaces it.
 */
#include "tests/support/files.h"

#include "libs/common/unique.h"
#include "tests/common/strings/both_widths.h"

namespace CORE {
namespace {

struct Files : testing::Test {
    // Must stay before narrowName, which is built from it, as members are initialised in the order
    // of their declaration.
    const wstr wideName = support::makeTempFolder() + L"\\\x20AC.txt";
    const mstr narrowName = wideName._mstr();

    std::string content() const { return support::readFile(wideName.c_str()); }
};

TEST_F(Files, ReadingRecognisesTheEncoding) {
    const struct {
        std::string bytes;
        bool eightBit;
        std::wstring wide;
        std::string narrow;
    } cases[] = {{"\xFF\xFE\xAC\x20"s, false, L"\x20AC", "\xE2\x82\xAC"},
                 {"a\0\xE9\0"s, false, L"a\xE9", "a\xC3\xA9"},
                 {"a\0b"s, false, L"ab", "a"},
                 {"\xFF\xFE", false, L"", ""},
                 {"", false, L"", ""},
                 {"\xC3\xA9", true, L"\xE9", "\xC3\xA9"},
                 {"a", true, L"a", "a"},
                 {"ab\0c"s, true, L"ab", "ab\0c"s}};
    for (const auto& c : cases) {
        support::writeFile(wideName.c_str(), c.bytes);
        wstr wide = L"old";
        mstr narrow = "old";
        // Starts as the wrong answer, so a read that leaves it unset fails; after the wide read it
        // is again the wrong one for the narrow read.
        bool converted = !c.eightBit;
        ASSERT_TRUE(wide.readFile(wideName, CP_UTF8, &converted));
        EXPECT_EQ(converted, c.eightBit);
        ASSERT_TRUE(narrow.readFile(narrowName, CP_UTF8, &converted));
        EXPECT_EQ(converted, !c.eightBit);
        EXPECT_EQ(std::wstring(wide.view()), c.wide);
        EXPECT_EQ(plain(narrow), c.narrow);

        // The last argument asks for the raw bytes, with a byte order mark included.
        ASSERT_TRUE(wide.readFile(wideName, CP_UTF8, nullptr, true));
        EXPECT_EQ(binaryOf(wide), c.bytes);
    }
}

TEST_F(Files, WritingEachEncoding) {
    const auto written = [&](bool succeeded) { return succeeded ? content() : "failed"; };
    const wstr wide = L"\xE9";
    const mstr narrow = "\xC3\xA9";
    // This write may not overwrite, so it has to come first, while the file does not exist yet.
    EXPECT_EQ(written(wide.writeFile(wideName, false)), "\xFF\xFE\xE9\0"s);
    EXPECT_EQ(written(wide.writeFile(wideName, true, true)), "\xC3\xA9");
    EXPECT_EQ(written(wide.writeFile(wideName, true, true, 1252)), "\xE9");
    EXPECT_EQ(written(narrow.writeFile(narrowName, true)), "\xC3\xA9");
    EXPECT_EQ(written(narrow.writeFile(narrowName, true, true)), "\xFF\xFE\xE9\0"s);
    EXPECT_EQ(written(narrow.writeFile(narrowName, true, true, CP_UTF8, true)), "\xE9\0"s);
    EXPECT_EQ(written(wstr().writeFile(wideName, true)), "\xFF\xFE");

    wstr bytes;
    bytes.setBinary("a\0b", 3);
    // Three bytes are written, without the fourth that pads the second wide character.
    EXPECT_EQ(written(bytes.writeFile(wideName, true, false, CP_UTF8, true)), "a\0b"s);
    EXPECT_EQ(written(wide.writeFile(wideName, true, false, CP_UTF8, true)), "\xE9\0"s) << "text that is not marked";
}

TEST_F(Files, FailuresSetTheLastError) {
    mstr s = "old";
    EXPECT_FALSE(s.readFile(narrowName));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_EQ(plain(s), "");

    support::writeFile(wideName.c_str(), "kept");
    EXPECT_FALSE(s.writeFile(narrowName, false));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_EXISTS});
    EXPECT_EQ(content(), "kept");

    // The second size looks like 4 bytes to whoever reads only its low half.
    for (const long long size : {0x8000'0000LL, 0x1'0000'0004LL}) {
        UniqueFile file{CreateFileW(wideName, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
        ASSERT_TRUE(SetFilePointerEx(file.get(), {.QuadPart = size}, nullptr, FILE_BEGIN) && SetEndOfFile(file.get()));
        EXPECT_FALSE(s.readFile(narrowName));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
        // Reading is refused while this handle with write access is open, so it must be closed
        // before the size can be what makes the read fail.
        file.reset();
        EXPECT_FALSE(s.readFile(narrowName));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_TOO_LARGE});
    }
    DeleteFileW(wideName);
}

}  // namespace
}  // namespace CORE
