/*
 * Checks how many bytes a TLS record needs around its data, for a negotiated protocol, cipher and
 * hash. A table of suites goes through layoutOf, which packs plain values into the two platform
 * structures that recordLayoutOf reads. Each case checks the resulting sizes and whether a
 * mismatch with the platform's own sizes was logged.
 */
#include "security/tls/record_layout.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace CORE {
namespace {

std::optional<RecordLayout> layoutOf(DWORD protocol, ALG_ID cipher, ALG_ID hash, RecordLayout platform) {
    return recordLayoutOf({.dwProtocol = protocol, .aiCipher = cipher, .aiHash = hash},
                          {.cbHeader = platform.header, .cbTrailer = platform.trailer});
}

TEST(RecordLayout, FollowsTheSuiteAndNeverFallsBelowThePlatforms) {
    // For CBC in 1.2 the header is 5 + 16 for the IV = 21 and the trailer 32 for SHA-256 + 16 for
    // padding = 48. In 1.0 the split adds a whole second record: 36 + 5 + 36 = 77. Platform sizes
    // of zero draw no warning.
    const struct {
        const char* suite;
        DWORD protocol;
        ALG_ID cipher, hash;
        RecordLayout platform, expected;
        bool warns;
    } cases[] = {
        {"1.2 GCM", SP_PROT_TLS1_2_CLIENT, CALG_AES_256, CALG_SHA_384, {13, 16}, {13, 16}, false},
        {"1.2 CBC", SP_PROT_TLS1_2_SERVER, CALG_AES_128, CALG_SHA_256, {21, 48}, {21, 48}, false},
        {"1.1 3DES", SP_PROT_TLS1_1, CALG_3DES, CALG_SHA1, {}, {13, 28}, false},
        {"1.0 CBC, split", SP_PROT_TLS1_CLIENT, CALG_AES_128, CALG_SHA1, {5, 36}, {5, 77}, false},
        {"1.0 RC4", SP_PROT_TLS1_SERVER, CALG_RC4, CALG_MD5, {5, 16}, {5, 16}, false},
        {"unknown cipher", SP_PROT_TLS1_2_SERVER, 0x7777, CALG_SHA1, {}, {37, 32}, false},
        {"unknown hash", SP_PROT_TLS1_2_SERVER, CALG_AES, 0, {21, 36}, {21, 48}, true},
        {"1.2 CCM, whose tag is not computed", SP_PROT_TLS1_2_SERVER, CALG_AES, CALG_SHA_256, {17, 16}, {17, 16}, true},
        {"a platform that needs more", SP_PROT_TLS1_2_SERVER, CALG_AES, CALG_SHA1, {29, 64}, {29, 64}, true},
    };
    support::LogCapture log;
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(layoutOf(c.protocol, c.cipher, c.hash, c.platform), c.expected) << c.suite;
        EXPECT_EQ(log.has(L"do not matchplatform provided length", kWarn), c.warns) << c.suite;
    }
}

TEST(RecordLayout, AnUnknownProtocolHasNone) {
    support::LogCapture log;
    // The last value joins two protocol flags. Such a mixture is refused too, not resolved to one
    // of them.
    for (const DWORD protocol : {0, 0x2000, SP_PROT_TLS1_SERVER | SP_PROT_TLS1_2_SERVER}) {
        EXPECT_FALSE(layoutOf(protocol, CALG_AES, CALG_SHA_256, {13, 16}));
    }
    EXPECT_TRUE(log.has(L"Unsupported SSL protocol: 0x2000", kError));
}

}  // namespace
}  // namespace CORE
