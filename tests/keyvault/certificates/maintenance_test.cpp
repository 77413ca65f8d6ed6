// Making, deleting and renaming certificates.
#include <thread>

#include "tests/keyvault/certificates/certificate_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

using namespace support;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing::UnorderedElementsAreArray;

using MaintenanceTest = CertificateTest;

// The container name that creation picks for the defaults of create() when it is free: store, name
// and friendly name joined by underscores, then a fixed ending.
const std::wstring kUsualContainer = L"MY_host1_F_PelmKeyContainer";
// Length of a UUID as text, 32 hex digits and 4 hyphens. A container name grows by this much when
// the usual one is taken.
constexpr size_t kUuidLength = 36;

/// `items` override the defaults.
VaultAnswer create(VaultItems items = {}) {
    // The defaults go in front and a later item of the same name wins. With {keyLength, 2048} the
    // request carries 1024 first and 2048 last, and the key gets 2048 bits.
    items.insert(items.begin(), {{L"name", L"host1"}, {L"friendlyName", L"F"}, {L"keyLength", 1024}});
    return tryVault(L"AddSelfSignedCertificate", items);
}

std::string described(const std::string& der, const std::string& options) {
    // The failure is swallowed because openssl also exits with an error when -checkend finds that
    // a certificate will expire. Its text is still wanted then.
    return judge("openssl x509 -inform DER -in cert -noout " + options + " >out || :", {{L"cert", der}});
}

bool lastsFor(const std::string& der, int hours) {
    // openssl counts in seconds: 719 hours become 2588400. The answer tells whether the
    // certificate is still valid at that moment from now.
    return described(der, "-checkend " + std::to_string(hours * 3600)) == "Certificate will not expire\n";
}

// Runs in a child process. The key is binary and may contain line ends, so it travels as hex on a
// single line; a refused request sends an empty line.
TEST_ROLE(keyByFriendlyName) {
    const RunningFramework framework;
    tellParent(hexOf(tryVault(L"GetCertificateKey", {{L"FriendlyName", args.at(0)}}).data));
    return 0;
}

// A new process starts without anything this one holds in memory, so the answer rests on what was
// stored in Windows.
std::optional<std::string> keyThatALaterProcessGets(const wchar_t* friendlyName) {
    return ChildProcess::role("keyByFriendlyName", {friendlyName}).readLine();
}

TEST_F(MaintenanceTest, ASelfSignedCertificateIsAsOrdered) {
    const VaultAnswer made = create({{L"keyLength", 2048}, {L"lifeTime", 30}});
    ASSERT_TRUE(made.ok) << made.error();
    EXPECT_EQ(made.text(L"actionPerformed"), L"Created");
    EXPECT_THAT(contentOf(L"MY"), ElementsAre(made.data));
    EXPECT_EQ(containerOf(made.data), kUsualContainer);

    EXPECT_THAT(described(made.data, "-text"), AllOf(HasSubstr("Subject: CN = host1\n"), HasSubstr("(2048 bit)"),
                                                     HasSubstr("sha256WithRSAEncryption")));
    // openssl does not check the signature of a self-signed root unless -check_ss_sig is given.
    // The certificate serves as its own authority here.
    EXPECT_EQ(judge("openssl x509 -inform DER -in der -out pem && openssl verify -check_ss_sig -CAfile pem pem >out",
                    {{L"der", made.data}}),
              "pem: OK\n");
    // A lifetime of 30 days is 720 hours; the two checks at 719 and 721 leave an hour on each side
    // for clock and run time.
    EXPECT_TRUE(lastsFor(made.data, 30 * 24 - 1));
    EXPECT_FALSE(lastsFor(made.data, 30 * 24 + 1));

    const std::string key = keyOf(made.data);
    EXPECT_TRUE(keyFits(key, made.data));
    EXPECT_EQ(keyThatALaterProcessGets(L"F"), hexOf(key));

    // A bare name such as host1 becomes CN=host1, while one that has its own "cn=" is read as a
    // complete distinguished name. The algorithm is the object identifier of
    // sha512WithRSAEncryption.
    const std::string other = create({{L"name", L"cn=host2, O=Firm"}, {L"algorithm", L"1.2.840.113549.1.1.13"}}).data;
    EXPECT_THAT(described(other, "-text"),
                AllOf(HasSubstr("Subject: CN = host2, O = Firm\n"), HasSubstr("sha512With")));
    // Without a lifeTime item the certificate lasts about a year, so the bounds are 364 and 367
    // days.
    EXPECT_TRUE(lastsFor(other, 364 * 24));
    EXPECT_FALSE(lastsFor(other, 367 * 24));
    EXPECT_FALSE(keyFits(key, other));
}

TEST_F(MaintenanceTest, OverwritingReplacesOnlyTheSameTwoNames) {
    // Each of these shares one of the two names with the default request. host10 also begins with
    // host1, so a comparison by prefix or substring would delete it wrongly.
    const Blobs others{create({{L"name", L"host10"}}).data, create({{L"friendlyName", L"G"}}).data};
    create();
    const VaultAnswer added = create({{L"overwriteExisting", L"false"}});
    // The usual container already belongs to the certificate made just before, so this one gets a
    // name with a UUID added.
    const std::wstring ownContainer = containerOf(added.data);
    EXPECT_EQ(added.text(L"actionPerformed"), L"Created");
    EXPECT_EQ(ownContainer.size(), kUsualContainer.size() + kUuidLength);
    EXPECT_EQ(contentOf(L"MY").size(), 4U);

    // The friendly name is compared without regard to case: "f" replaces both certificates named
    // "F", and the container of the added one goes with it.
    const VaultAnswer replacing = create({{L"friendlyName", L"f"}});
    EXPECT_EQ(replacing.text(L"actionPerformed"), L"OverWritten");
    EXPECT_THAT(contentOf(L"MY"), UnorderedElementsAreArray({others[0], others[1], replacing.data}));
    EXPECT_FALSE(machineKeyExists(ownContainer));
    EXPECT_TRUE(keyFits(keyOf(replacing.data), replacing.data));
}

TEST_F(MaintenanceTest, ANewKeyNeverTakesThePlaceOfOneInUse) {
    // A name with "CN=" deletes nothing, yet asks for the same container each time.
    const std::string first = create({{L"name", L"CN=host1"}}).data, second = create({{L"name", L"CN=host1"}}).data;
    EXPECT_TRUE(keyFits(keyOf(first), first));
    EXPECT_TRUE(keyFits(keyOf(second), second));

    // The certificate that uses the container sits in a different store, so looking for users in
    // MY alone would not find it.
    const auto foreign = installed({.subject = "/CN=foreign"}, {.store = L"Foreign", .container = kUsualContainer});
    EXPECT_NE(containerOf(create().data), kUsualContainer);
    EXPECT_EQ(keyOf(asText(foreign.der), L"Foreign"), asText(foreign.privateKey));
    deleteStore(L"Foreign");
    // With the store Foreign gone, no certificate refers to its container any more, and the usual
    // name can be taken again.
    EXPECT_EQ(containerOf(create().data), kUsualContainer) << "a key that nothing uses any more";
}

TEST_F(MaintenanceTest, ParallelRequestsLeaveOneCertificateWithItsKey) {
    {
        // The threads are joined when the vector leaves this inner scope, so all six requests have
        // finished before the store is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 6; ++i) threads.emplace_back([] { EXPECT_TRUE(create().ok); });
    }
    const Blobs left = contentOf(L"MY");
    // Each request replaces the certificate of the one before. If deleting and adding could
    // interleave, several certificates or one without its key would remain.
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(keyFits(keyOf(left[0]), left[0]));
}

TEST_F(MaintenanceTest, AFailedCreationLeavesNoKey) {
    // 65536 has only zeros in its low 16 bits and is refused just as the empty names are. Each
    // item follows the defaults and so overrides one of them.
    for (const VaultItem& missing : VaultItems{{L"name", L""}, {L"friendlyName", L""}, {L"keyLength", 65536}}) {
        const VaultAnswer answer = create({missing});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.bag.size(), 0U);
    }
    // A key of 100 bits fails only after the old certificate was dealt with. The action is
    // therefore "None" on an empty store, but "Deleted" once a matching certificate existed.
    EXPECT_EQ(create({{L"keyLength", 100}}).text(L"actionPerformed"), L"None");
    create();
    EXPECT_EQ(create({{L"keyLength", 100}}).text(L"actionPerformed"), L"Deleted");

    for (const VaultItem& bad : VaultItems{{L"algorithm", L"1.2.3"}, {L"lifeTime", INT_MIN}}) {
        EXPECT_THAT(narrow(create({bad}).error()), StartsWith("Failed to create self signed certificate: "));
        // These requests fail at the certificate, a step that needs the key. The container made
        // for it must be gone afterwards.
        EXPECT_FALSE(machineKeyExists(kUsualContainer));
    }
    EXPECT_THAT(narrow(create({{L"name", L"a, nonsense=b"}}).error()),
                StartsWith("Unable to create certificate name blob: "));
    EXPECT_THAT(contentOf(L"MY"), ElementsAre());
}

TEST_F(MaintenanceTest, PurgingDeletesOnlyTheExpiredOfOneName) {
    const CertificateOrder expired{.subject = "/CN=a", .fromDay = -9, .toDay = -1};
    installed(expired, {.friendlyName = L"A", .container = L"purged"});
    installed(expired, {.friendlyName = L"A", .withKey = false});
    // Shares its container with the valid renewal. Deleting the expired certificate must leave
    // that key in place.
    installed(expired, {.friendlyName = L"A", .container = L"renewed"});
    const auto renewal = installed({.subject = "/CN=a"}, {.friendlyName = L"A", .container = L"renewed"});
    const auto early = installed({.subject = "/CN=a", .fromDay = 1}, {.friendlyName = L"A"});
    const auto unrelated = installed(expired, {.friendlyName = L"B"});

    const VaultAnswer nameless = vault(L"purgeInvalidCertificates");
    EXPECT_EQ(nameless.bag, bagOf({{L"ErrorText", L"friendlyName is mandatory"}, {L"nDeleted", L"0"}}));
    // Counts the three expired certificates named A, including the one without a key. The one that
    // is not valid yet stays.
    EXPECT_EQ(vault(L"purgeInvalidCertificates", {{L"FriendlyName", L"A"}}).text(L"nDeleted"), L"3");

    // After the restart the store is read afresh, which shows that the deletions reached Windows
    // and not just the vault's memory.
    restart();
    EXPECT_THAT(contentOf(L"MY"), UnorderedElementsAreArray(encodings({renewal, early, unrelated})));
    EXPECT_FALSE(machineKeyExists(L"purged"));
    EXPECT_EQ(keyThatALaterProcessGets(L"A"), hexOf(asText(renewal.privateKey)));
}

TEST_F(MaintenanceTest, RemovingAndRenamingTouchOneCertificate) {
    // The certificates are self-signed, so the issuer is the subject. The sibling shares the
    // target's issuer and the namesake its serial number; a match on one of the two alone would
    // hit a wrong certificate.
    const auto target =
        installed({.subject = "/CN=a", .serial = "01"}, {.friendlyName = L"Old", .container = L"target"});
    const auto sibling = installed({.subject = "/CN=a", .serial = "02"}, {.friendlyName = L"Old"});
    const auto namesake = installed({.subject = "/CN=b", .serial = "01"}, {.friendlyName = L"Old"});
    const VaultItem issuer{L"IssuerName", L"CN=a"}, newName{L"newFriendlyName", L"New"};

    // The third argument is the serial number as raw bytes: "\1" is the target's, and "\3" belongs
    // to nobody.
    EXPECT_EQ(refusal(L"setFriendlyName", {issuer}, "\1"), L"newFriendlyName is mandatory");
    EXPECT_EQ(refusal(L"setFriendlyName", {issuer, newName}, "\3"), L"Certificate not found");
    EXPECT_EQ(refusal(L"removeCertificate", {issuer}), L"SerialNumber as binary is mandatory");
    EXPECT_EQ(refusal(L"removeCertificate", {issuer}, "\3"), L"Certificate not found");

    vault(L"setFriendlyName", {issuer, newName}, "\1");
    EXPECT_EQ(keyThatALaterProcessGets(L"New"), hexOf(asText(target.privateKey)));
    EXPECT_THAT(entriesOf(vault(L"getEndEntityCertificates", {{L"FriendlyName", L"Old"}}).data),
                UnorderedElementsAreArray(encodings({sibling, namesake})));

    vault(L"GetCertificateChain", {{L"FriendlyName", L"New"}});  // what the cache holds must not come back
    vault(L"removeCertificate", {issuer}, "\1");
    restart();
    EXPECT_THAT(contentOf(L"MY"), UnorderedElementsAreArray(encodings({sibling, namesake})));
    EXPECT_FALSE(machineKeyExists(L"target"));
    // An empty line from the child means that no certificate is called New any longer.
    EXPECT_EQ(keyThatALaterProcessGets(L"New"), "");
}

}  // namespace
