#include <gmock/gmock.h>
#include <relaymesh/smartcard.h>

#include <winscard.h>

#include <thread>

#include "tests/support/files.h"
#include "tests/support/host_command.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/test_certificates.h"
#include "wine/smartcard/card_readers.h"

namespace CORE {
namespace {

using namespace standin;
using namespace support;

const std::string kSigning = "keyUsage=digitalSignature,keyEncipherment\n";
const std::string kLogon = kSigning + "extendedKeyUsage=msSmartcardLogin\n";
const std::wstring kPin = L"12\u00e94";

const TestCertificate& issuer() {
    static const TestCertificate intermediate = [] {
        const auto root = TestCertificate::authority("/CN=Root");
        auto issued = root.issue({.subject = "/CN=Issuer", .extensions = kAuthorityExtensions});
        root.install({.store = L"Root", .withKey = false});
        issued.install({.store = L"CA", .withKey = false});
        return issued;
    }();
    return intermediate;
}

TestCertificate user(const std::string& name, const std::string& extensions = kLogon, int from = -1, int to = 30) {
    return issuer().issue({.subject = "/CN=" + name,
                           .fromDay = from,
                           .toDay = to,
                           .extensions = extensions + "subjectAltName=otherName:msUPN;UTF8:" + name + "@corp",
                           .bits = 1024});
}

std::shared_ptr<const Card> cardWith(std::initializer_list<TestCertificate> certificates) {
    auto card = std::make_shared<Card>(Card{kPin});
    for (const TestCertificate& each : certificates) {
        card->containers.push_back({L"slot" + std::to_wstring(card->containers.size()), each.der, each.privateKey});
    }
    return card;
}

wstr fingerprint(const TestCertificate& certificate, const std::string& hash) {
    const std::string command = "openssl dgst -r -" + hash + " cert.der | cut -d' ' -f1 | tr -d '\\n'";
    return widen(runOnHost(certificate.folder, command).output).c_str();
}

struct Wanted {
    corestrvec<wchar_t> issuers;
    wstr principal, subject, thumbprint;
    bool silent = true;
};

corestrvec<wchar_t> listOf(const wchar_t* only) {
    corestrvec<wchar_t> list;
    list.push_back(only);
    return list;
}

UniqueCertificate select(const Wanted& wanted) {
    UniqueCertificate chosen;
    const bool found = GetCertificate(wanted.issuers, wanted.principal, wanted.subject, wanted.thumbprint,
                                      wanted.silent, nullptr, chosen.put());
    EXPECT_EQ(found, bool{chosen});
    return chosen;
}

/// `plain` sealed with the card's key to a number whose highest byte is zero, so that one byte fewer holds it too.
std::string sealedWithAZeroTop(uint64_t provider, std::string_view plain) {
    UniqueCapiKey key;
    EXPECT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, key.put()));
    auto block = static_cast<DWORD>(plain.size());
    EXPECT_TRUE(CryptEncrypt(key.get(), 0, TRUE, 0, nullptr, &block, 0));
    constexpr int kTries = 20'000;  // each finds one with a chance of 1 in 256
    for (int tried = 0; tried < kTries; ++tried) {
        std::string sealed{plain};
        sealed.resize(block);
        auto size = static_cast<DWORD>(plain.size());
        EXPECT_TRUE(CryptEncrypt(key.get(), 0, TRUE, 0, reinterpret_cast<BYTE*>(sealed.data()), &size, block));
        if (sealed.back() == '\0') return sealed;
    }
    ADD_FAILURE() << "no sealed text with a zero at the top";
    return {};
}

/// What the card's own key makes of `sealed`, which it is told the length of; empty when it refuses. Bytes that are no
/// zeros follow in the buffer, so a decrypt that read past that length would see a greater number.
std::string decryptedByTheCard(uint64_t provider, std::string_view sealed) {
    UniqueCapiKey key;
    EXPECT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, key.put()));
    std::string buffer = std::string{sealed} + std::string(sealed.size(), '\xFF');
    auto size = static_cast<DWORD>(sealed.size());
    if (!CryptDecrypt(key.get(), 0, TRUE, 0, reinterpret_cast<BYTE*>(buffer.data()), &size)) return {};
    buffer.resize(size);
    return buffer;
}

std::atomic<int> g_logOffs;

void countLogOff() {
    ++g_logOffs;
}

class SmartCardTest : public testing::Test {
protected:
    ~SmartCardTest() override {
        SmartCardCleanUp(false);
        detachAllReaders();
        g_logOffs = 0;
        while (PCCERT_CONTEXT left = CertEnumCertificatesInStore(store.get(), nullptr)) {
            CertDeleteCertificateFromStore(left);
        }
    }

    /// As Windows does when a card is inserted: the certificate goes to the user's store and names its container.
    void propagate(const TestCertificate& certificate, std::wstring provider = kCardProvider) {
        const UniqueCertificate context = certificate.context();
        wchar_t container[] = L"slot0";
        const CRYPT_KEY_PROV_INFO place{container, provider.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
        ASSERT_TRUE(CertSetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &place));
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), context.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    }

    UniqueCertificate logOnWithCard(const TestCertificate& certificate) {
        setReader(L"A", cardWith({certificate}));
        propagate(certificate);
        return select({});
    }

    const UniqueCertStore store{CertOpenSystemStoreW(0, L"MY")};
};

TEST_F(SmartCardTest, UsageAndDatesDecideUnlessThePolicyWaivesThem) {
    const struct {
        std::string name, extensions;
        int from, to;
        bool passes, passesWhenWaived;
    } cases[] = {
        {"logon", kLogon, -1, 30, true, true},
        {"client", kSigning + "extendedKeyUsage=serverAuth,clientAuth\n", -1, 30, true, true},
        {"server", kSigning + "extendedKeyUsage=serverAuth\n", -1, 30, false, true},
        {"anyPurpose", kSigning, -1, 30, false, true},
        {"noSigning", "keyUsage=keyEncipherment\nextendedKeyUsage=clientAuth\n", -1, 30, false, false},
        {"noUsage", "extendedKeyUsage=clientAuth\n", -1, 30, false, false},
        {"expired", kLogon, -9, -2, false, true},
        {"early", kLogon, 2, 9, false, true},
    };
    for (const auto& row : cases) propagate(user(row.name, row.extensions, row.from, row.to));
    const auto passes = [](const std::string& name) { return bool{select({.subject = widen(name).c_str()})}; };

    for (const auto& row : cases) EXPECT_EQ(passes(row.name), row.passes) << row.name;
    RegistryFixture policy{L"SOFTWARE\\Policies\\Microsoft\\Windows\\SmartCardCredentialProvider"};
    policy.setDword(L"AllowTimeInvalidCertificates", 1);
    policy.set(L"AllowCertificatesWithNoEKU", L"yes");
    for (const auto& row : cases) EXPECT_EQ(passes(row.name), row.passesWhenWaived) << row.name;
}

TEST_F(SmartCardTest, FiltersAndTheDialogChooseAmongValidCertificates) {
    const TestCertificate ann = user("ann");
    propagate(ann);
    propagate(
        TestCertificate::selfSigned({.subject = "/CN=bob", .extensions = kLogon + "subjectAltName=email:b@mail"}));
    const wstr sha1 = fingerprint(ann, "sha1");
    EXPECT_EQ(GetSHA1ThumbPrint(ann.context().get()).view(), sha1.view());
    EXPECT_EQ(GetMD5ThumbPrint(ann.context().get()).view(), fingerprint(ann, "md5").view());
    std::wstring upper{sha1.view()};
    CharUpperW(upper.data());

    const std::pair<Wanted, std::wstring> cases[] = {
        {{}, L""},
        {{.silent = false}, L"bob"},
        {{.principal = L"ANN@corp"}, L"ann"},
        {{.principal = L"b@mail"}, L"bob"},
        {{.subject = L"Ann"}, L""},
        {{.thumbprint = sha1}, L"ann"},
        {{.thumbprint = upper.c_str()}, L""},
        {{.issuers = listOf(L"issuer")}, L"ann"},
        {{.issuers = listOf(L"Root")}, L"ann"},
        {{.issuers = listOf(L"Stranger")}, L""},
    };
    scriptSelectionDialog([](PCCERT_CONTEXT shown) { return GetCertSubjectName(shown) == L"bob"; });
    for (const auto& row : cases) {
        const UniqueCertificate chosen = select(row.first);
        EXPECT_EQ(chosen ? GetCertSubjectName(chosen.get()).view() : L"", row.second) << "row " << &row - cases;
    }
    scriptSelectionDialog(nullptr);
    EXPECT_FALSE(select({.silent = false})) << "cancelled";
}

TEST_F(SmartCardTest, TheSearchFindsASecondContainerAndReportsOnlyWhatItFound) {
    setReader(L"A");
    setReader(L"B", cardWith({user("old", kLogon, -9, -2), user("ann")}));
    wstr reader, card, container, provider;
    unsigned long activity = 0;
    const auto find = [&](const wchar_t* principal) {
        return FindSmartCardCertificate(listOf(principal), {}, reader, card, container, provider, activity);
    };
    ASSERT_EQ(find(L"ann@corp"), 0);
    EXPECT_EQ((std::vector{reader.view(), card.view(), container.view(), provider.view()}),
              (std::vector<std::wstring_view>{L"B", kCardName, L"slot1", kCardProvider}));
    EXPECT_EQ(activity, 0x10000u);
    EXPECT_EQ(find(L"old@corp"), static_cast<long>(0xC0000385)) << "although the outputs are still filled";

    RegistryFixture settings;
    settings.set(L"Agent\\Configuration\\SmartCardSSOWaitTime", L"0");
    reader = L"C";
    EXPECT_EQ(find(L"ann@corp"), SCARD_E_NO_READERS_AVAILABLE);
    settings.set(L"Agent\\Configuration\\SmartCardServiceWaitTime", L"0");
    setCardServiceRunning(false);
    EXPECT_EQ(find(L"ann@corp"), SCARD_E_NO_SERVICE);
    setCardServiceRunning(true);
}

TEST_F(SmartCardTest, AWaitEndsWithAReaderOrWithTheExitEvent) {
    wstr reader, card, provider;
    const auto waitWhile = [&](const std::function<void(Signal&)>& meanwhile) {
        Signal exit;
        const std::jthread other{[&] {
            EXPECT_TRUE(eventually(isCardStatusAwaited));
            meanwhile(exit);
        }};
        return WaitForReaderInsertion(exit.handle(), false, reader, card, provider);
    };
    EXPECT_FALSE(waitWhile([](Signal& exit) { exit.set(); }));
    EXPECT_TRUE(waitWhile([](Signal&) {
        setCardServiceRunning(false);
        EXPECT_TRUE(eventually([] { return !isCardStatusAwaited(); }));
        setCardServiceRunning(true);
        setReader(L"A", cardWith({}));
    }));
    EXPECT_EQ(reader.view(), L"A");

    const Signal never;
    EXPECT_FALSE(WaitForReaderInsertion(never.handle(), false, reader, card, provider));
    EXPECT_TRUE(WaitForReaderInsertion(never.handle(), true, reader, card, provider));
}

TEST_F(SmartCardTest, OnlyTheRightPinUnlocksTheKey) {
    const TestCertificate ann = user("ann");
    const UniqueCertificate chosen = logOnWithCard(ann);
    runOnHost(ann.folder, "printf secret | openssl pkeyutl -encrypt -certin -inkey cert.pem -out sealed");
    std::string sealed = readFile(ann.folder + L"\\sealed");
    std::ranges::reverse(sealed);  // CryptoAPI's byte order

    uint64_t provider = 0, key = 0;
    ASSERT_EQ(GetCryptProvFromCert(chosen.get(), true, &provider, &key), 0u);
    ASSERT_TRUE(provider && key);
    uint64_t attached = 0;
    DWORD size = sizeof attached;
    ASSERT_TRUE(CertGetCertificateContextProperty(chosen.get(), CERT_KEY_PROV_HANDLE_PROP_ID, &attached, &size));
    EXPECT_EQ(attached, provider) << "the certificate refers to the provider";
    mstr plain;
    constexpr auto kWrongPin = static_cast<unsigned long>(SCARD_W_WRONG_CHV);
    EXPECT_EQ(UnlockSmartCard(provider, 0, L"1234"), kWrongPin);
    EXPECT_EQ(UnlockSmartCard(0, key, L"1234"), kWrongPin);
    EXPECT_FALSE(DecryptWithPrivateKey(provider, sealed.data(), sealed.size(), plain));

    EXPECT_EQ(UnlockSmartCard(provider, key, kPin.c_str()), 0u);
    ASSERT_TRUE(DecryptWithPrivateKey(provider, sealed.data(), sealed.size(), plain));
    EXPECT_EQ(plain.view(), "secret");
    EXPECT_TRUE(plain.queryFlags() & mstr::kWipe);
    // The provider would write a whole block into a shorter buffer, and read one block of a longer one. The card
    // decrypts the number it is given whatever its length, so the last two give "secret" without the check.
    const std::string smallNumber = sealedWithAZeroTop(provider, "secret");
    const std::string oneByteShort = smallNumber.substr(0, smallNumber.size() - 1);
    for (const std::string& misfit : {sealed + '\0', oneByteShort})
        EXPECT_EQ(decryptedByTheCard(provider, misfit), "secret") << misfit.size();
    for (const std::string& misfit : {sealed.substr(0, sealed.size() - 12), sealed + '\0', oneByteShort}) {
        EXPECT_FALSE(DecryptWithPrivateKey(provider, misfit.data(), misfit.size(), plain)) << misfit.size();
    }
    EXPECT_TRUE(DecryptWithPrivateKey(provider, smallNumber.data(), smallNumber.size(), plain));
    FreeCryptProv(provider, key);
    EXPECT_FALSE(provider || key);

    setReader(L"A");
    EXPECT_NE(GetCryptProvFromCert(chosen.get(), true, &provider, nullptr), 0u);
}

TEST_F(SmartCardTest, PullingTheCardOrItsReaderLogsOffOnce) {
    const TestCertificate ann = user("ann");
    ASSERT_TRUE(logOnWithCard(ann));
    for (const auto pull : {+[] { setReader(L"A"); }, +[] { detachReader(L"A"); }}) {
        setReader(L"A", cardWith({ann}));
        ASSERT_TRUE(select({}));
        MonitorSmartCardRemoval(countLogOff);
        MonitorSmartCardRemoval([] {
            SmartCardCleanUp(false);  // would wait for its own thread
            countLogOff();
        });
        ASSERT_TRUE(eventually(isCardStatusAwaited));
        setReader(L"B", cardWith({}));
        setReader(L"B");
        EXPECT_EQ(g_logOffs, 0);
        pull();
        ASSERT_TRUE(eventually([] { return g_logOffs != 0; }));
        EXPECT_FALSE(isCardStatusAwaited());
        EXPECT_EQ(g_logOffs.exchange(0), 1);
    }
}

TEST_F(SmartCardTest, ASoftwareCertificateIsNotWatchedAndNoneLogsOff) {
    MonitorSmartCardRemoval(countLogOff);
    SmartCardCleanUp(false);
    EXPECT_EQ(g_logOffs, 1);

    propagate(user("ann"), MS_ENHANCED_PROV_W);
    ASSERT_TRUE(select({}));
    MonitorSmartCardRemoval(countLogOff);
    SmartCardCleanUp(false);
    EXPECT_EQ(g_logOffs, 1);
}

TEST(SmartCardLogon, NamesAreLookedUpAndPackedByOffset) {
    wstr name = L"kept", domain;
    EXPECT_FALSE(GetCredentialsFromUPN(L"nobody@nowhere", name, domain));
    EXPECT_EQ(name.view(), L"kept");
    EXPECT_TRUE(GetCredentialsFromUPN(L"SYSTEM", name, domain));
    EXPECT_EQ(domain.view(), L"NT AUTHORITY");

    BYTE buffer[12]{};
    BYTE* cursor = buffer + 4;
    LSA_UNICODE_STRING packed;
    SetUnicodeString(buffer, cursor, packed, L"abc");
    EXPECT_EQ((std::tuple{packed.Length, packed.MaximumLength, reinterpret_cast<intptr_t>(packed.Buffer)}),
              (std::tuple{6, 6, 4}));
    EXPECT_EQ(cursor, buffer + 10);
    EXPECT_THAT(buffer, testing::ElementsAre(0, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0));
}

}  // namespace
}  // namespace CORE
