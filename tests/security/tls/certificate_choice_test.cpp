// Which of a store's certificates "CERTSSL" shows.
#include "security/tls/cert_name.h"
#include "security/tls/own_certificate.h"
#include "tests/support/framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/print_strings.h"
#include "tests/support/test_certificates.h"

namespace CORE {
namespace {

using support::bagOf;
using support::TestCertificate;

constexpr wchar_t kStore[] = L"Choice";

/// No framework runs, so a server that finds nothing is not given a new certificate either.
class CertificateChoiceTest : public testing::Test {
protected:
    // The tests share one store name, so a certificate left behind here could be chosen in the
    // next test.
    ~CertificateChoiceTest() override { support::deleteStore(kStore); }

    // The order is taken by value because its key length is overwritten: whatever a caller puts in
    // bits, the certificate gets 1024.
    static TestCertificate install(support::CertificateOrder order, const wchar_t* friendlyName, bool withKey = true) {
        order.bits = 1024;
        const auto certificate = TestCertificate::selfSigned(order);
        certificate.install({.store = kStore, .friendlyName = friendlyName, .withKey = withKey});
        return certificate;
    }

    static PropertyBag named(const wchar_t* name) { return bagOf({{L"storeName", kStore}, {L"friendlyName", name}}); }

    // An empty choice becomes "none", so that one comparison covers both outcomes and a failure
    // prints what was chosen instead.
    static wstr subjectOf(const UniqueCertificate& chosen) {
        return chosen ? displayName(chosen.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE) : wstr{L"none"};
    }

    support::LogCapture log;
};

TEST_F(CertificateChoiceTest, TheUsableOneThatLastsLongestWins) {
    install({.subject = "/CN=short", .toDay = 5}, L"Mine");
    install({.subject = "/CN=long", .toDay = 50}, L"Mine");
    install({.subject = "/CN=middle", .toDay = 20}, L"Mine");
    // This one and the next two outlast "long" by 40 days, so each would win if the rule that
    // excludes it were dropped: not valid before day 2, no private key, and a friendly name that
    // differs only in case.
    install({.subject = "/CN=future", .fromDay = 2, .toDay = 90}, L"Mine");
    install({.subject = "/CN=keyless", .toDay = 90}, L"Mine", /*withKey=*/false);
    install({.subject = "/CN=other", .toDay = 90}, L"mine");
    EXPECT_EQ(subjectOf(selectClientCertificate(named(L"Mine"))), L"long");
    EXPECT_TRUE(log.has(L"found client certificate without key", kWarn));
    // A name that matches nothing does not fall back to the other certificates in the store.
    EXPECT_EQ(subjectOf(selectClientCertificate(named(L"Absent"))), L"none");
}

TEST_F(CertificateChoiceTest, AServerNeedsTheRightUsages) {
    // No extensions means no restriction. The third case lacks serverAuth and the fourth
    // keyEncipherment, which rules out a server but not a client.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth,serverAuth", true},
        {"extendedKeyUsage=clientAuth", false},
        {"keyUsage=digitalSignature", false},
    };
    for (const auto& [extensions, fit] : cases) {
        // All cases use the same friendly name, so without this the fit certificate of an earlier
        // case would be found in a later one that expects none.
        support::deleteStore(kStore);
        install({.subject = "/CN=host", .extensions = extensions}, L"Mine");
        EXPECT_EQ(!!selectOrCreateServerCertificate(named(L"Mine")), fit) << extensions;
        EXPECT_TRUE(selectClientCertificate(named(L"Mine"))) << extensions;
    }
}

TEST_F(CertificateChoiceTest, IssuerAndSerialNumberComeBeforeTheFriendlyName) {
    install({.subject = "/O=Firm/CN=named", .serial = "0102"}, L"Mine");
    // Both serial numbers are equal, so the issuer has to tell the two apart. Being self-signed,
    // each has its own subject as issuer.
    install({.subject = "/O=Firm, Inc./CN=numbered", .serial = "0102"}, L"Other");
    PropertyBag setup = named(L"Mine");
    // Order, spacing and quotes differ from the certificate's own name, so this matches only once
    // both are normalized.
    setup.add(L"issuerName", L"CN=numbered ,O=\"Firm, Inc.\"");
    EXPECT_EQ(subjectOf(selectClientCertificate(setup)), L"named");
    // An issuer without a serial number was ignored above. CryptoAPI keeps serial numbers with the
    // lowest byte first, so 0x0102 is given as 02 01.
    setup.setBinary(L"serialNumber", "\x02\x01", 2);
    EXPECT_EQ(subjectOf(selectClientCertificate(setup)), L"numbered");
    // With the bytes swapped the pair matches nothing, and the friendly name, though still set, is
    // not tried instead.
    setup.setBinary(L"serialNumber", "\x01\x02", 2);
    EXPECT_EQ(subjectOf(selectClientCertificate(setup)), L"none");
}

TEST(CertName, HasOneSpelling) {
    // Components are sorted and repeated ones dropped. A comma that no key and equals sign follow
    // belongs to the value, so "Firm, Inc." reads the same with or without quotes. Text without
    // components stays as it is, spaces included.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L" no components ", L" no components "},
        {L"O=Firm ,CN=host,  C=SE", L"C=SE, CN=host, O=Firm"},
        {L"O=\"Firm, Inc.\", CN=host", L"CN=host, O=Firm, Inc."},
        {L"O=Firm, Inc., CN=host", L"CN=host, O=Firm, Inc."},
        {L"DC=b, DC=a, DC=b", L"DC=a, DC=b"},
        {L"'Odd' = 'a=b', Key=c", L"Key=c, Odd=a=b"},
    };
    for (const auto& [name, normalized] : cases) EXPECT_EQ(normalizeCertName(name), normalized);
}

}  // namespace
}  // namespace CORE
