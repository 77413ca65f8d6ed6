// Which certificate a request gets.
#include "tests/keyvault/certificates/certificate_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace support;

using SearchTest = CertificateTest;

// The object identifier of TLS server authentication, the use that openssl calls serverAuth.
constexpr wchar_t kServerUse[] = L"1.3.6.1.5.5.7.3.1";

/// Empty when nothing is found.
std::string chosen(const VaultItems& items) {
    // Builds the request by hand so that a name can occur more than once, as several IssuerName
    // items do.
    CORE::PropertyBag request, response;
    for (const VaultItem& each : items)
        request.add(each.item.getName(0), each.item.get(size_t{0}));  // names may repeat
    CORE::MsgBinary chain;
    if (CORE::KeyVaultCall(L"GetCertificateChain", request, response, nullptr, &chain) != CORE::respType::Ok) return {};
    // The chain arrives as a list whose first entry is the chosen certificate itself.
    return entriesOf(asText(chain.bytes())).at(0);
}

std::string chosenByMode(int mode) {
    return chosen({{L"FriendlyName", L"A"}, {L"selectionMode", mode}});
}

// A store need not list certificates in the order of their installation. Filtering what the store
// lists now gives the expected order without assuming one.
Blobs inStoreOrder(const std::vector<TestCertificate>& some) {
    Blobs all = contentOf(L"MY");
    const Blobs wanted = encodings(some);
    std::erase_if(all, [&](const std::string& der) { return std::ranges::count(wanted, der) == 0; });
    return all;
}

TEST_F(SearchTest, EachModeChoosesAmongTheValidCertificatesWithKeys) {
    // The three valid certificates start and end in the same order, so newest is last by both
    // dates and oldest first by both.
    const auto oldest = installed({.subject = "/CN=a", .fromDay = -20, .toDay = 10}, {.friendlyName = L"A"});
    const auto middle = installed({.subject = "/CN=a", .fromDay = -10, .toDay = 20}, {.friendlyName = L"A"});
    const auto newest = installed({.subject = "/CN=a", .fromDay = -5, .toDay = 30}, {.friendlyName = L"A"});
    installed({.subject = "/CN=a", .fromDay = -90, .toDay = -1}, {.friendlyName = L"A"});
    installed({.subject = "/CN=a", .fromDay = 1, .toDay = 90}, {.friendlyName = L"A"});
    // Would win by its dates in either direction, 90 days back and 90 ahead, but has no key.
    installed({.subject = "/CN=a", .fromDay = -90, .toDay = 90}, {.friendlyName = L"A", .withKey = false});
    // Differs from the wanted friendly name only in case. A search keeps the case apart, whereas
    // creation does not when it overwrites.
    installed({.subject = "/CN=a", .fromDay = -90, .toDay = 90}, {.friendlyName = L"a"});
    const Blobs valid = inStoreOrder({oldest, middle, newest});

    const VaultAnswer counted = vault(L"GetCertificateChain", {{L"FriendlyName", L"A"}, {L"countOnly", L"true"}});
    // All seven are checked: three are valid, and the expired and the future one count as invalid
    // in time. The one without a key and the one named "a" appear in neither number.
    EXPECT_EQ(counted.bag, bagOf({{L"CertsChecked", L"7"}, {L"CertsValid", L"3"}, {L"CertsTimeInvalid", L"2"}}));
    EXPECT_EQ(counted.data, "");
    // Counting chooses no certificate, so it must not record one as the last valid.
    EXPECT_FALSE(registry.get(L"Security\\LastValidCert\\MY_a_A"));

    // Mode 0 takes the first valid certificate in store order, mode 1 the newest and mode 2 the
    // oldest.
    EXPECT_EQ(chosenByMode(0), valid.front());
    EXPECT_EQ(chosenByMode(1), asText(newest.der));
    EXPECT_EQ(chosenByMode(2), asText(oldest.der));
    EXPECT_EQ(entriesOf(vault(L"getEndEntityCertificates", {{L"FriendlyName", L"A"}}).data), valid);
    for (const int mode : {-1, 3, 6}) {
        EXPECT_EQ(refusal(L"GetCertificateChain", {{L"selectionMode", mode}}), L"Invalid selectionMode");
    }
}

TEST_F(SearchTest, AmongEqualDatesTheLaterInTheStoreWins) {
    for (int i = 0; i < 3; ++i) installed({.subject = "/CN=twin"}, {.friendlyName = L"A"});
    // Both modes settle a tie in favour of the last one, although they look in opposite
    // directions. The expectation comes from the store's own order.
    EXPECT_EQ(chosenByMode(1), contentOf(L"MY").back());
    EXPECT_EQ(chosenByMode(2), contentOf(L"MY").back());
}

TEST_F(SearchTest, FiltersByNamesAndUse) {
    const auto server =
        installed({.subject = "/O=Firm/CN=server", .extensions = "extendedKeyUsage=clientAuth,serverAuth"},
                  {.friendlyName = L"Web"});
    const auto client = installed({.subject = "/CN=client", .extensions = "extendedKeyUsage=clientAuth"}, {});
    const auto plain = installed({.subject = "/CN=plain"}, {});

    // A null certificate stands for a request that must find nothing. The first case shows that
    // SubjectName is ignored once a friendly name is given, and the second that a certificate
    // installed without a friendly name is found by its common name. One matching issuer among
    // several is enough; spaces and the order of the parts do not matter, but "CN=server" alone
    // lacks O=Firm and fails. A certificate without an extendedKeyUsage extension does not count
    // as fit for server use.
    const struct {
        VaultItems request;
        const TestCertificate* expected;
    } cases[] = {
        {{{L"FriendlyName", L"Web"}, {L"SubjectName", L"client"}}, &server},
        {{{L"FriendlyName", L"plain"}}, &plain},
        {{{L"SubjectName", L"client"}}, &client},
        {{{L"SubjectName", L"Client"}}, nullptr},
        {{{L"IssuerName", L"CN=x"}, {L"IssuerName", L" CN = server ,O=Firm"}, {L"IssuerName", L"CN=y"}}, &server},
        {{{L"IssuerName", L"CN=server"}}, nullptr},
        {{{L"IntendedUse", kServerUse}}, &server},
        {{{L"SubjectName", L"client"}, {L"IntendedUse", kServerUse}}, nullptr},
        {{{L"SubjectName", L"plain"}, {L"IntendedUse", kServerUse}}, nullptr},
        {{{L"SubjectName", L"plain"}, {L"storeName", L"Other"}}, nullptr},
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(chosen(request), expected ? asText(expected->der) : "") << itemsOf(request).flatten()._mstr().c_str();
    }
}

TEST_F(SearchTest, OnceAllHaveExpiredTheLastValidOneIsGiven) {
    std::vector<TestCertificate> expired;
    for (const char* serial : {"11", "12", "13"}) {
        expired.push_back(
            installed({.subject = "/CN=old", .fromDay = -9, .toDay = -1, .serial = serial}, {.friendlyName = L"A"}));
    }
    // With no record in the registry yet, the first expired certificate is the fallback, and using
    // it writes no record.
    EXPECT_EQ(chosenByMode(0), contentOf(L"MY").front());
    EXPECT_FALSE(registry.get(L"Security\\LastValidCert\\MY_old_A"));

    // Time cannot be made to pass, so a valid certificate with the same serial number plays the younger self.
    for (const auto& [serial, index] : {std::pair{"11", 0}, {"12", 1}, {"13", 2}}) {
        deleteStore(L"MY");
        const auto valid = installed({.subject = "/CN=old", .serial = serial}, {.friendlyName = L"A"});
        EXPECT_EQ(chosenByMode(0), asText(valid.der));
        const auto record = registry.get(L"Security\\LastValidCert\\MY_old_A");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->type, DWORD{REG_BINARY});
        // The value holds the serial number's bytes and one zero byte behind them.
        EXPECT_EQ(record->bytes, asText(valid.serialNumber()) + '\0');

        deleteStore(L"MY");
        // Now only expired certificates remain, and the one with the recorded serial number must
        // come back. The records match because subject and friendly name, which form the value's
        // name, stay the same.
        for (const auto& each : expired) each.install({.friendlyName = L"A"});
        EXPECT_EQ(chosenByMode(index), asText(expired[index].der));
    }
}

TEST_F(SearchTest, ABackslashInANameMakesNoRegistryKey) {
    // C++ turns the four backslashes into two, and openssl reads those two as one escaped
    // backslash, so the common name is CORP\host.
    installed({.subject = "/CN=CORP\\\\host"}, {.friendlyName = L"A"});
    // Choosing a valid certificate is what writes the record that is examined next.
    ASSERT_NE(chosenByMode(0), "");

    const std::wstring key = kProductKey + L"\\Security\\LastValidCert";
    CORE::UniqueKey subkey;
    // Registry value names may contain a backslash, but in a key path it separates levels. The
    // name must therefore be used whole as a value, with no subkey MY_CORP beside it.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"MY_CORP\\host_A", RRF_RT_ANY, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, (key + L"\\MY_CORP").c_str(), subkey.put()), ERROR_FILE_NOT_FOUND);
}

TEST_F(SearchTest, AKeyIsFoundByIssuerAndSerialNumberWhateverTheDate) {
    // Serial numbers are passed with the lowest byte first, so 0102 is asked for as 02 01. The
    // next certificate has the same two bytes swapped and would be found if the order were mixed
    // up.
    const auto expired = installed({.subject = "/CN=same", .fromDay = -9, .toDay = -1, .serial = "0102"}, {});
    const auto other = installed({.subject = "/CN=same", .serial = "0201"}, {});
    const auto keyless = installed({.subject = "/CN=same", .serial = "03"}, {.withKey = false});
    const auto locked = installed({.subject = "/CN=same", .serial = "04"}, {.exportable = false});
    const VaultItems issuer{{L"IssuerName", L"CN=same"}};

    EXPECT_EQ(vault(L"GetCertificateKey", issuer, "\x02\x01").data, asText(expired.privateKey));
    EXPECT_EQ(keyOf(asText(other.der)), asText(other.privateKey));
    // A serial number must match in full; its first byte alone finds nothing.
    EXPECT_EQ(refusal(L"GetCertificateKey", issuer, "\x02"), L"Certificate not found");
    EXPECT_EQ(refusal(L"GetCertificateKey", issuer, asText(keyless.serialNumber())), L"Certificate not found");
    // The certificate is found here, but its key cannot be exported. The refusal carries no text,
    // unlike that for the certificate without a key.
    EXPECT_EQ(refusal(L"GetCertificateKey", issuer, asText(locked.serialNumber())), L"");
    EXPECT_EQ(refusal(L"GetCertificateKey", {}, "\x02\x01"), L"IssuerName is mandatory");
    EXPECT_EQ(refusal(L"GetCertificateKey", {{L"binaryIsCert", L"true"}}, "junk"),
              L"Input certificate binary is not a valid cert");
}

TEST_F(SearchTest, WithoutAnAttachmentTheKeyIsThatOfTheStoresLastChain) {
    const VaultAnswer none = tryVault(L"GetCertificateKey");
    EXPECT_EQ(none.bag, bagOf({{L"ErrorCode", L"2"}, {L"ErrorText", L"No certificate found"}}));

    const auto first = installed({.subject = "/CN=first"}, {}), second = installed({.subject = "/CN=second"}, {});
    const auto elsewhere = installed({.subject = "/CN=third"}, {.store = L"Elsewhere"});
    const VaultItems wantsFirst{{L"SubjectName", L"first"}};
    chosen(wantsFirst);
    chosen({{L"SubjectName", L"second"}});
    // The chain requested last decides, and the SubjectName in this request is not looked at.
    EXPECT_EQ(vault(L"GetCertificateKey", wantsFirst).data, asText(second.privateKey));
    // No chain was requested from this store, so the vault searches it instead of using the chain
    // remembered for MY.
    EXPECT_EQ(vault(L"GetCertificateKey", {{L"storeName", L"Elsewhere"}}).data, asText(elsewhere.privateKey));

    restart();
    // The remembered chain is gone after a restart, so the names in the request count again.
    EXPECT_EQ(vault(L"GetCertificateKey", wantsFirst).data, asText(first.privateKey));
}

TEST_F(SearchTest, AListingWithoutANameIsEmptyAndSaysWhy) {
    const VaultAnswer answer = vault(L"getEndEntityCertificates");
    EXPECT_EQ(answer.error(), L"friendlyName is mandatory");
    // The attachment is still a well-formed list, four zero bytes for a count of none.
    EXPECT_EQ(answer.data, word(0));
}

TEST_F(SearchTest, TheTraceTellsWhyACertificateWasSkipped) {
    installed({.subject = "/CN=host"}, {.container = L"traced"});
    // Must exist before the requests, as it can only show lines that are written while it lives.
    const LogCapture log;
    chosen({{L"SubjectName", L"other"}});
    EXPECT_FALSE(log.has(L"Skip on"));

    // The setting works from the next request on, without a restart.
    registry.set(L"TraceFindCertificate", L"true");
    chosen({{L"SubjectName", L"other"}, {L"IssuerName", L"CN=a"}, {L"IssuerName", L"CN=b"}, {L"IntendedUse", L"1.2"}});
    // The subject is compared first: the certificate fails on the issuer and the use as well, yet
    // the subject is the reason named.
    for (const wchar_t* line :
         {L"SubjectName=other, IssuerNames=CN=a : CN=b, IntendedUse=1.2, CountOnly=0", L"subject=host, issuer: CN=host",
          L"Key container name: traced", L"Skip on subject name"}) {
        EXPECT_TRUE(log.has(line, CORE::kDebug)) << log.dump();
    }
}

}  // namespace
