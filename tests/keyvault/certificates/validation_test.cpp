// Chains under a test authority, and the verdicts on them.
#include "tests/keyvault/certificates/certificate_fixture.h"
#include "tests/support/files.h"
#include "tests/support/mutation.h"

namespace {

using namespace support;

const std::wstring kCheckType = L"Security\\CertificateRevocationCheckType";

class ValidationTest : public CertificateTest {
protected:
    static void SetUpTestSuite() { root().install({.store = L"Root", .withKey = false}); }

    static const TestCertificate& root() {
        static const auto made = TestCertificate::authority("/CN=Test Root");
        return made;
    }

    static TestCertificate leafOf(const TestCertificate& issuer, CertificateOrder order = {}) {
        order.subject = "/CN=host.test";
        order.bits = 1024;
        if (order.extensions.empty()) order.extensions = "extendedKeyUsage=serverAuth";
        return issuer.issue(order);
    }

    static TestCertificate intermediate(const std::string& name, int toDay = 30) {
        return root().issue({.subject = "/CN=" + name,
                             .fromDay = -9,
                             .toDay = toDay,
                             .extensions = kAuthorityExtensions,
                             .bits = 1024});
    }

    static VaultAnswer validate(const std::vector<TestCertificate>& chain, const wchar_t* host = L"host.test") {
        return vault(L"ValidateCertificateChain", {{L"hostname", host}}, listOf(encodings(chain)));
    }

    /// "OK", or the reasons of the end entity and those of the chain around a bar.
    static std::wstring verdict(const std::vector<TestCertificate>& chain, const wchar_t* host = L"host.test") {
        const VaultAnswer answer = validate(chain, host);
        if (answer.text(L"Result") != L"FAIL") return answer.text(L"Result");
        return answer.text(L"EndEntityReasons") + L"|" + answer.text(L"ChainReasons");
    }

    static bool opensslAccepts(const std::vector<TestCertificate>& chain, const std::wstring& host) {
        const auto pem = [](const TestCertificate& of) { return readFile(of.folder + L"\\cert.pem"); };
        return judge("openssl verify -CAfile root -untrusted others -purpose sslserver -verify_hostname " +
                         narrow(host) +
                         " leaf 2>out\n"
                         "openssl verify -CAfile root -crl_check -CRLfile lists leaf others 2>&1 | grep revoked >>out "
                         "|| :",
                     {{L"root", pem(root())},
                      {L"leaf", pem(chain.front())},
                      {L"others", pem(chain.back())},
                      {L"lists", readFile(root().folder + L"\\list.pem")}})
            .empty();
    }
};

TEST_F(ValidationTest, EachFlawIsNamedInTheRightList) {
    const auto good = leafOf(root()), revoked = leafOf(root());
    const auto sound = intermediate("Sound"), lapsed = intermediate("Lapsed", -1),
               withdrawn = intermediate("Withdrawn");
    const auto stranger = TestCertificate::authority("/CN=Stranger"), ofStranger = leafOf(stranger);
    const auto impostor = TestCertificate::authority("/CN=Test Root");
    const auto noAuthority = root().issue({.subject = "/CN=Plain", .extensions = "basicConstraints=CA:FALSE"});
    root().revoke({revoked, withdrawn});

    const struct {
        const char* what;
        std::vector<TestCertificate> chain;
        std::wstring expected;
        const wchar_t* host = L"host.test";
    } cases[] = {
        {"good", {good}, L"OK"},
        {"good, with unknown revocation status", {leafOf(sound), sound}, L"OK"},
        {"wrong name", {good}, L"nameMismatch|invalid", L"other.test"},
        {"expired", {leafOf(root(), {.fromDay = -9, .toDay = -1})}, L"expired|invalid"},
        {"not yet valid", {leafOf(root(), {.fromDay = 1})}, L"notYetValid|invalid"},
        {"expired issuer", {leafOf(lapsed), lapsed}, L"|expired"},
        {"partial chain", {leafOf(intermediate("Absent"))}, L"|partialChain"},
        {"untrusted root", {ofStranger, stranger}, L"|noTrust"},
        {"untrusted root and wrong name", {ofStranger, stranger}, L"nameMismatch|noTrust", L"other.test"},
        {"self-signed", {TestCertificate::selfSigned({.subject = "/CN=host.test"})}, L"noTrust|invalid"},
        {"wrong usage", {leafOf(root(), {.extensions = "extendedKeyUsage=clientAuth"})}, L"wrongUsage|invalid"},
        {"revoked", {revoked}, L"revoked|invalid"},
        {"revoked issuer", {leafOf(withdrawn), withdrawn}, L"|revoked"},
        {"expired and wrong name",
         {leafOf(root(), {.fromDay = -9, .toDay = -1})},
         L"nameMismatch, expired|invalid",
         L"x"},
    };
    for (const auto& [what, chain, expected, host] : cases) {
        EXPECT_EQ(verdict(chain, host), expected) << what;
        EXPECT_EQ(opensslAccepts(chain, host), expected == L"OK") << what;
    }
    EXPECT_EQ(validate({leafOf(noAuthority), noAuthority}).text(L"Result"), L"FAIL");
    EXPECT_EQ(validate({leafOf(impostor)}).text(L"Result"), L"FAIL");

    // The settings are read for each request.
    const auto underWithdrawn = leafOf(withdrawn);
    registry.set(kCheckType, L"2");
    EXPECT_EQ(verdict({revoked}), L"revoked|invalid");
    EXPECT_EQ(verdict({underWithdrawn}), L"OK");
    registry.set(kCheckType, L"1");
    EXPECT_EQ(verdict({revoked}), L"OK");
    RegistryFixture policy{kPolicyKey};
    policy.set(kCheckType, L"7");
    EXPECT_EQ(verdict({underWithdrawn}), L"|revoked");
}

TEST_F(ValidationTest, AListThatCannotBeFetchedIsAReason) {
    registry.set(L"Security\\CertificateRevocationCheckCacheOnly", L"true");
    const auto issuer = intermediate("Publishing");
    const auto leaf = leafOf(issuer, {.extensions = "crlDistributionPoints=URI:http://127.0.0.1:1/list.crl"});
    EXPECT_EQ(verdict({leaf, issuer}), L"cantCheckRevoked|invalid");
}

TEST_F(ValidationTest, OnlyAFailureCarriesTheCodes) {
    registry.set(kCheckType, L"1");
    EXPECT_EQ(validate({leafOf(root())}).bag, bagOf({{L"Result", L"OK"}}));

    const VaultAnswer failed = validate({TestCertificate::selfSigned({.subject = "/CN=alone"})});
    EXPECT_EQ(failed.text(L"SelfSigned"), L"true");
    EXPECT_EQ(failed.text(L"PolicyErrorCode"), L"-2146762481");
    EXPECT_EQ(failed.bag.getInt(L"EndErrorCode"), CERT_TRUST_IS_UNTRUSTED_ROOT);
    EXPECT_EQ(failed.bag.getInt(L"ChainErrorCode"), CERT_TRUST_IS_UNTRUSTED_ROOT);
}

TEST_F(ValidationTest, AnIntermediateOnceSentIsKnownFromThenOn) {
    const auto issuer = intermediate("Remembered"), leaf = leafOf(issuer);
    EXPECT_EQ(verdict({leaf}), L"|partialChain");
    EXPECT_EQ(verdict({leaf, issuer}), L"OK");
    restart();
    EXPECT_EQ(verdict({leaf}), L"OK");
}

TEST_F(ValidationTest, TheOwnChainRunsFromTheLeafToTheRoot) {
    const auto issuer = intermediate("Installed"), leaf = leafOf(issuer);
    issuer.install({.store = L"CA", .withKey = false});
    leaf.install();
    EXPECT_EQ(entriesOf(vault(L"GetCertificateChain").data), encodings({leaf, issuer, root()}));
}

TEST_F(ValidationTest, MalformedInputIsRefused) {
    const std::string der = asText(leafOf(root()).der), entry = word(der.size()) + der;
    const VaultItems host{{L"hostname", L"host.test"}};
    EXPECT_EQ(refusal(L"ValidateCertificateChain", {}, listOf({der})), L"hostname is mandatory input");

    const std::pair<std::string, const wchar_t*> cases[] = {
        {"abc", L"invalid binary input data size"},
        {word(0) + entry, L"no certificate count specified"},
        {word(0xFFFFFFFF) + entry + "abc", L"certificate size field invalid"},
        {word(1) + word(0xFFFFFFFF) + der, L"certificate size invalid"},
        {listOf({""}), L"certificate load error"},
        {listOf({der, "junk"}), L"certificate load error"},
    };
    for (const auto& [input, text] : cases) EXPECT_EQ(refusal(L"ValidateCertificateChain", host, input), text);

    const std::string sound = listOf({der});
    const auto tryCopy = [&](CORE::ByteSpan copy) { tryVault(L"ValidateCertificateChain", host, asText(copy)); };
    forEachMutation(CORE::byteView(sound.data(), sound.size()), tryCopy, 300);
}

}  // namespace
