/*
 * Checks Base64, URI and XML encoding in both widths, by tables and by sending all 256 byte values
 * there and back. The decoders tolerate malformed input or keep it as it stands instead of
 * failing, and the forms with an out parameter tell by their result whether they wrote to it.
 */
#include "tests/common/strings/both_widths.h"

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(Encoding);

std::string everyByte() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    return bytes;
}

TYPED_TEST(Encoding, Base64OfText) {
    const Entries cases = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xFB\xFF", "+/8="}};
    for (const auto& [bytes, encoded] : cases) {
        EXPECT_EQ(plain(t(bytes).base64Encode()), encoded);
        EXPECT_EQ(plain(t(encoded).base64Decode()), bytes);
    }
    // These bytes give the indices 62, 63 and 60, and the first two are where the two alphabets
    // differ.
    EXPECT_EQ(plain(t("\xFB\xFF").urlBase64Encode()), "-_8=");
    EXPECT_EQ(plain(t(everyByte()).urlBase64Encode().urlBase64Decode()), everyByte());
    EXPECT_EQ(t("TWFu").base64Decode().sizeBinary(), 0u);
}

TYPED_TEST(Encoding, Base64DecoderIsLenient) {
    // An unknown or missing character counts as 63: a lone T is 19, or 010011, and the next two
    // bits are 11, which gives O. The top bit is ignored, so 0xD4 reads as T.
    const Entries cases = {{"TWE", "Ma"}, {"T", "O"}, {"TQ==TWFu", "M"}, {"\xD4WFu", "Man"}, {"TW\nFu", "Mo\xC5\xBB"}};
    for (const auto& [encoded, bytes] : cases) EXPECT_EQ(plain(t(encoded).base64Decode()), bytes) << encoded;
}

TYPED_TEST(Encoding, Base64OfBinaryContentIsBinary) {
    Str s;
    s.setBinary("Man\0M", 5);
    EXPECT_EQ(binaryOf(s.base64Encode()), "TWFuAE0=");
    EXPECT_EQ(binaryOf(s.base64Encode().base64Decode()), "Man\0M"s);
}

TYPED_TEST(Encoding, Uri) {
    const Entries cases = {{"a%20b+c", "a b c"}, {"%C3%a9", "\xC3\xA9"}, {"100%", "100%"}, {"%4", "%4"},
                           {"%zz%00", "%zz%00"}, {"%%41", "%A"},         {"%2541", "%41"}, {"abc", "abc"}};
    for (const auto& [text, decoded] : cases) EXPECT_EQ(plain(t(text).uriDecode(true)), decoded);
    Str out = t("before");
    EXPECT_FALSE(t("abc").uriDecode(out, true));
    EXPECT_EQ(plain(out), "before");
    // The plus sign is enough to make it write out, even though it is kept; abc had nothing to
    // decode and left out untouched.
    EXPECT_TRUE(t("a+b").uriDecode(out, false));
    EXPECT_EQ(plain(out), "a+b");
}

TYPED_TEST(Encoding, XmlEscaping) {
    EXPECT_EQ(plain(t("&<>\"'\0\x1F \x7F\xE9"s).xmlPrepare()),
              "&amp;&lt;&gt;&quot;&apos;&#x000000;&#x00001f; \x7F\xE9");
    EXPECT_EQ(plain(t(everyByte()).xmlPrepare().xmlUnPrepare()), everyByte());

    const std::map<int, std::string> light = {
        {0, "<&&#x000000;>"}, {1, "&lt;&&#x000000;>"}, {2, "&lt;&\0>"s}, {7, "<&&#x000000;>"}};
    for (const auto& [mode, escaped] : light) {
        Str out;
        EXPECT_TRUE(t("<&\0>"s).xmlPrepare(out, mode));
        // With nothing to escape in this mode it returns false and leaves the earlier result in
        // out.
        EXPECT_FALSE(t("&>'").xmlPrepare(out, mode));
        EXPECT_EQ(plain(out), escaped);
    }
}

TYPED_TEST(Encoding, XmlUnescaping) {
    // Digits are decimal despite leading zeros, so 067 is C. A result is not unescaped a second
    // time, and a broken opening does not swallow the reference after it.
    const Entries cases = {{"&#65;&#x42;&#067;&#08;", "ABC\b"}, {"&amp;lt;", "&lt;"}, {"&#&#65;", "&#A"}};
    for (const auto& [text, result] : cases) EXPECT_EQ(plain(t(text).xmlUnPrepare()), result);
    for (const char* kept : {"&nbsp;", "&LT;", "&#xZZ;", "&#X41;", "&#x;", "&#65", "&lt", "a&", "&#", "plain"}) {
        EXPECT_EQ(plain(t(kept).xmlUnPrepare()), kept);
    }

    // Looking for the far semicolon from each of these would take hours.
    Str openings;
    for (int i = 0; i < 500'000; ++i) openings << '&' << '#';
    openings << t("z;");
    EXPECT_TRUE(openings.xmlUnPrepare().view() == openings.view());
}

TEST(Encoding, XmlReferencesBeyondOneCharacter) {
    EXPECT_EQ(plain(mstr("&#x20AC;").xmlUnPrepare()), "\xAC");
    // 0x1F600 needs two UTF-16 units, and 0x110000 is one past the last Unicode code point, so it
    // stays as text.
    EXPECT_EQ(wstr(L"&#x20AC;&#x1F600;&#x110000;").xmlUnPrepare().view(), L"\x20AC\xD83D\xDE00&#x110000;");
}

}  // namespace
}  // namespace CORE
