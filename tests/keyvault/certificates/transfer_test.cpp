// Export blobs of certificates: their form, their import, and blobs that were tampered with.
#include "tests/keyvault/certificates/certificate_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/host_command.h"
#include "tests/support/mutation.h"

namespace {

using namespace support;
using CORE::PropertyBag;
using testing::ElementsAre;

const std::string kPassPhrase(58, 'p');
// Stands in front of the base64 text in the payload of the single sign-on form.
const std::string kMarker = "{SSO-AES:1}";
const VaultItem kSso{L"name", L"SECURITYMGRSSO"};
const VaultItem kNamedA{L"FriendlyName", L"A"};
const VaultItem kOverwrite{L"overwriteExisting", L"true"};
const VaultItem kToTarget{L"storeName", L"Target"};

// The phrase is taken by value because DATA_BLOB wants a pointer to writable bytes. Sealing for
// the local machine lets other processes here open the value, but another machine has to seal its
// own copy. The sealed buffer belongs to Windows' local heap and is released by owner after the
// registry has its bytes.
void setSsoPassPhrase(RegistryFixture& registry, std::string phrase) {
    DATA_BLOB plain{static_cast<DWORD>(phrase.size()), reinterpret_cast<BYTE*>(phrase.data())}, sealed{};
    ASSERT_TRUE(CryptProtectData(&plain, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &sealed));
    const CORE::UniqueLocal<BYTE> owner{sealed.pbData};
    registry.setRaw(L"Security\\KeyVaultSsoPassPhrase", REG_BINARY, asText({sealed.pbData, sealed.cbData}));
}

class TransferTest : public CertificateTest {
protected:
    // The base class has already emptied MY. Every test starts with an empty Target, a pass phrase
    // and a master key M, on which underMaster relies.
    TransferTest() {
        deleteStore(L"Target");
        setSsoPassPhrase(registry, kPassPhrase);
        vault(L"addMaster", {{L"name", L"M"}});
    }
};

/// `items` override the defaults.
VaultItems underMaster(VaultItems items = {}) {
    // As the defaults come first, a later item of the same name replaces them: {name, None} asks
    // for another master key and keeps the rest.
    items.insert(items.begin(), {{L"name", L"M"}, {L"hashAlgorithm", L"SHA256"}, {L"iterations", 10}, kNamedA});
    return items;
}

// The offset must lie within the bytes, as subspan does not check it.
uint32_t wordAt(const std::string& bytes, size_t offset) {
    return CORE::ByteReader{CORE::byteView(bytes.data(), bytes.size()).subspan(offset)}.littleEndian<uint32_t>();
}

// Five numbers of four bytes come first: the record count, the payload's offset, the number of
// properties, the size of the byte area and the size of the text area in bytes. That is where the
// 20 comes from. The flattened header bag follows and then the payload. Flattening takes two
// passes, one for the sizes and one to fill the three areas.
std::string blobOf(uint32_t records, const PropertyBag& header, const std::string& payload) {
    unsigned long chars = 0, bytes = 0;
    const unsigned long entries = header.flattenSizing(chars, bytes);
    std::vector<CORE::propSizeEntry> entryArea(entries);
    CORE::Bytes byteArea(bytes);
    std::wstring textArea(chars, L'\0');
    header.flatten(entryArea.data(), byteArea.data(), textArea.data());
    const std::string bag = asText(CORE::byteView(entryArea.data(), entries * sizeof(CORE::propSizeEntry))) +
                            asText(byteArea) + asText(CORE::byteView(textArea.data(), chars * 2));
    return word(records) + word(20 + bag.size()) + word(entries) + word(bytes) + word(chars * 2) + bag + payload;
}

/// A blob such as anybody who has the key can make.
std::string forged(uint32_t records, const std::string& list, VaultItems headerItems = {}) {
    // The vault draws a salt while it enciphers, and the header has to carry that same salt or the
    // importer would derive another key. Header items change only the header: the payload stays
    // sealed with the defaults even if the header claims other iterations.
    const VaultAnswer sealed = vault(L"encipherWithDerivedKey", underMaster(), list);
    headerItems.emplace_back(L"salt", sealed.bytes(L"salt"));
    return blobOf(records, itemsOf(underMaster(headerItems)), sealed.data);
}

// The size of the container name includes its closing zero. For "name" the entry is 1024, 5, the
// five bytes and then the key, which has no size of its own and runs to the end.
std::string keyEntry(const std::string& container, const std::string& key) {
    return word(1024) + word(container.size() + 1) + container + '\0' + key;
}

// One record takes two entries here, the certificate and its key, so the blob's record count is 1
// while the list's count is 2.
std::string listWithKey(const TestCertificate& certificate, const std::string& container) {
    return listOf({asText(certificate.der), keyEntry(container, asText(certificate.privateKey))});
}

TestCertificate loose() {
    return TestCertificate::selfSigned({.subject = "/CN=loose", .bits = 1024});
}

/// Works on the files of its current folder.
TEST_ROLE(otherMachine) {
    const RunningFramework framework;
    RegistryFixture registry;
    setSsoPassPhrase(registry, kPassPhrase);
    // A store that already holds something shows that the process does not run on a fresh machine,
    // and the count and chain would prove nothing.
    if (!contentOf(L"MY").empty()) return 2;
    // The request names no store, so the import uses the one that the export wrote into the
    // header.
    writeFile(L"count", narrow(tryVault(L"importCertificates", {}, readFile(L"blob")).text(L"count")));
    writeFile(L"chain", tryVault(L"GetCertificateChain", {kNamedA}).data);
    // Without an attachment the vault gives the key of the chain requested just before, so the
    // order of these lines matters.
    writeFile(L"key", tryVault(L"GetCertificateKey").data);
    return 0;
}

TEST_F(TransferTest, ACertificateWorksOnAnotherMachine) {
    const std::string der =
        vault(L"AddSelfSignedCertificate", {{L"name", L"host"}, {L"friendlyName", L"A"}, {L"keyLength", 2048}}).data;
    const std::wstring folder = makeTempFolder();
    writeFile(folder + L"\\blob", vault(L"exportCertificates", {kSso, kNamedA, {L"storeName", L"MY"}}).data);

    // The command starts Wine again with a prefix of its own. The variables that Wine hands to its
    // children are removed first, since the new process must not join the one running now.
    const HostResult run = runOnHost(
        folder, "unset WINESERVERSOCKET WINELOADERNOEXEC WINEPRELOADRESERVE\n" RUN_IN_NEW_PREFIX " --role=otherMachine",
        4 * kDeadlineMs);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(readFile(folder + L"\\count"), "1");
    EXPECT_EQ(readFile(folder + L"\\chain"), listOf({der}));
    EXPECT_TRUE(keyFits(readFile(folder + L"\\key"), der));
}

TEST_F(TransferTest, OpensslReadsTheSingleSignOnForm) {
    // One of the two lists is a whole number of blocks, and gets a whole block of filler.
    const auto made = loose();
    // Computes how many characters of container name fill the list up to a multiple of 16. If the
    // list without a name leaves 3 over, 13 are added; if it leaves 0, 16 are.
    const size_t toWholeBlocks = 16 - listWithKey(made, "").size() % 16;
    for (const std::string& container : {std::string(toWholeBlocks, 'c'), std::string(toWholeBlocks + 5, 'c')}) {
        made.install({.friendlyName = L"A", .container = widen(container)});
        const std::string blob = vault(L"exportCertificates", {kSso, kNamedA, {L"saltBytes", std::string{"abc"}}}).data;
        const uint32_t payloadAt = wordAt(blob, 4);
        EXPECT_EQ(wordAt(blob, 0), 1U);
        // The header is a multiple of 16 bytes long in this form.
        EXPECT_EQ(payloadAt % 16, 0U);
        ASSERT_EQ(blob.substr(payloadAt, kMarker.size()), kMarker);

        // The first 8 bytes after base64 are the salt. PBKDF2 yields 48 bytes, printed as 96 hex
        // digits: 64 for the AES key and 32 for the initial vector. Padding is switched off
        // because the filler stands in front of the list, where openssl would not look for it. The
        // three saltBytes of the request leave this layout as it is.
        const std::string plain = judge(
            "set -e; base64 -d text >salted; salt=$(head -c 8 salted | od -An -tx1 | tr -d ' ')\n"
            "derived=$(openssl kdf -keylen 48 -kdfopt digest:SHA1 -kdfopt iter:1500 -kdfopt hexsalt:$salt -kdfopt "
            "pass:" +
                kPassPhrase +
                " PBKDF2 | tr -d :)\n"
                "tail -c +9 salted | openssl enc -d -aes-256-cbc -nopad -K $(echo $derived | cut -c-64) "
                "-iv $(echo $derived | cut -c65-) >out",
            {{L"text", blob.substr(payloadAt + kMarker.size())}});
        const std::string list = listWithKey(made, container);
        // The filler ends with a zero byte, so a reader can find where the list begins. A list
        // with 5 bytes over gets 10 filler bytes and the zero, 11 in all; one with nothing over
        // gets 15 and the zero.
        EXPECT_EQ(plain, std::string(15 - list.size() % 16, '\x1B') + '\0' + list);
        EXPECT_EQ(vault(L"importCertificates", {kToTarget}, blob).text(L"count"), L"1");
    }
}

TEST_F(TransferTest, ABlobOutlivesItsMasterKeysGeneration) {
    const auto first = installed({.subject = "/CN=1"}, {.friendlyName = L"A"});
    const auto second = installed({.subject = "/CN=2"}, {.friendlyName = L"A"});
    const auto keyless = installed({.subject = "/CN=3"}, {.friendlyName = L"A", .withKey = false});
    installed({.subject = "/CN=4", .fromDay = -9, .toDay = -1}, {.friendlyName = L"A"});
    const VaultAnswer withKeys = vault(L"exportCertificates", underMaster());
    // Adds the certificate without a key, which makes three, and carries no keys for the other
    // two. The expired one stays out of both exports.
    const VaultAnswer without = vault(L"exportCertificates", underMaster({{L"certsWithoutKey", L"true"}}));
    EXPECT_EQ(withKeys.bag, bagOf({{L"count", L"2"}}));
    // Gives M a new generation. Both blobs were sealed under the one before and must still open.
    vault(L"addMaster", {{L"name", L"M"}});

    EXPECT_EQ(refusal(L"importCertificates", {}, withKeys.data), L"blob missing store name");
    EXPECT_EQ(vault(L"importCertificates", {kToTarget}, without.data).text(L"count"), L"3");
    EXPECT_THAT(contentOf(L"Target"), testing::UnorderedElementsAreArray(encodings({first, second, keyless})));

    // Counts both certificates although they are already in Target and stay unchanged, still
    // without their keys.
    EXPECT_EQ(vault(L"importCertificates", {kToTarget}, withKeys.data).text(L"count"), L"2");
    EXPECT_EQ(keyOf(asText(first.der), L"Target"), "") << "what is there already is left alone";
    vault(L"importCertificates", {kToTarget, kOverwrite}, withKeys.data);
    EXPECT_EQ(contentOf(L"Target").size(), 3U);
    for (const auto& each : {first, second}) EXPECT_EQ(keyOf(asText(each.der), L"Target"), asText(each.privateKey));
}

TEST_F(TransferTest, AnExportIsWholeOrRefused) {
    EXPECT_EQ(refusal(L"exportCertificates", {kNamedA}), L"missing KEY_NAME parameter");
    EXPECT_EQ(refusal(L"exportCertificates", underMaster()), L"No valid cert's found");
    installed({.subject = "/CN=1"}, {.friendlyName = L"A"});
    // A certificate is there by now, so the export gets as far as deriving a key and fails on the
    // unknown name.
    EXPECT_EQ(refusal(L"exportCertificates", underMaster({{L"name", L"None"}, {L"saltLength", 16}})),
              L"deriveKeyPBKDF2: bad keyname");
    // One key that cannot be exported refuses the whole export, even though the first certificate
    // could have been included.
    installed({.subject = "/CN=2"}, {.friendlyName = L"A", .exportable = false});
    EXPECT_EQ(refusal(L"exportCertificates", underMaster()), L"No valid cert's found");
}

TEST_F(TransferTest, ABlobCannotDecideToOverwrite) {
    const auto victim = installed({.subject = "/CN=victim"}, {.container = L"precious"});
    const auto intruder = loose();
    // The header asks for two things, of which the import obeys the store name but not the
    // overwriting. Only the request itself can allow that.
    const std::string blob = forged(1, listWithKey(intruder, "precious"), {kOverwrite, kToTarget});

    vault(L"importCertificates", {}, blob);
    EXPECT_EQ(keyOf(asText(victim.der)), asText(victim.privateKey));
    EXPECT_EQ(keyOf(asText(intruder.der), L"Target"), asText(intruder.privateKey));
    // The wanted container belongs to the victim, so the imported key goes into one whose name has
    // a UUID of 36 characters added.
    EXPECT_EQ(containerOf(asText(intruder.der), L"Target").size(), std::wstring{L"precious"}.size() + 36);

    // This blob holds the victim's own certificate under another container name. Without
    // permission to overwrite, the certificate keeps its old container.
    vault(L"importCertificates", {}, forged(1, listWithKey(victim, "moved"), {kOverwrite, {L"storeName", L"MY"}}));
    EXPECT_EQ(containerOf(asText(victim.der)), L"precious");
    // The same blob as before, but now the request allows overwriting and the container is taken
    // over.
    vault(L"importCertificates", {kOverwrite}, blob);
    EXPECT_EQ(containerOf(asText(intruder.der), L"Target"), L"precious");
}

TEST_F(TransferTest, ACertificateWhoseKeyFailsIsTakenBack) {
    const auto made = loose();
    const std::string der = asText(made.der);
    // One entry has a name but no usable key, the other a good key but no container name.
    for (const std::string& badKey : {keyEntry("kept", "no key"), keyEntry("", asText(made.privateKey))}) {
        deleteStore(L"Target");
        const std::string blob = forged(1, listOf({der, badKey}), {kToTarget});
        // The second attempt would find the certificate already present, and succeed, if the first
        // had left it behind.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(refusal(L"importCertificates", {}, blob), L"add certificate failed");
        }
        EXPECT_THAT(contentOf(L"Target"), ElementsAre());

        // Now there is something to lose. After the failed overwriting, the earlier certificate
        // must be back with its friendly name and its key.
        made.install({.store = L"Target", .friendlyName = L"Before", .container = L"kept"});
        EXPECT_EQ(refusal(L"importCertificates", {kOverwrite}, blob), L"add certificate failed");
        EXPECT_EQ(vault(L"getEndEntityCertificates", {kToTarget, {L"FriendlyName", L"Before"}}).data, listOf({der}));
        EXPECT_EQ(keyOf(der, L"Target"), asText(made.privateKey));
    }
}

TEST_F(TransferTest, SizesAreCheckedExactly) {
    // A blob with nothing wrong in it, from which several cases are cut or altered.
    const std::string der = asText(loose().der), sound = forged(1, listOf({der}));
    const PropertyBag sso = itemsOf({kSso});
    // Each case breaks one rule, in the order in which an import meets them. 19 bytes are one
    // short of the fixed numbers, and the property count at offset 8 is replaced by the largest
    // value. 0x80000001 records of two entries would need 0x100000002, which is 2 in 32 bits and
    // equals the real count, so the multiplication must not wrap. A key entry needs its two
    // numbers, the whole name and at least some key.
    const std::pair<std::string, const wchar_t*> cases[] = {
        {sound.substr(0, 19), L"invalid binary input data size"},
        {sound.substr(0, wordAt(sound, 4) + 3), L"invalid header data size"},
        {sound.substr(0, 8) + word(0xFFFFFFFF) + sound.substr(12), L"property bag data invalid"},
        {blobOf(1, sso, "{SSO-AES:2}AAAAAAAAAAAAAAAA"), L"SECURITYMGRSSO bad header"},
        {blobOf(1, sso, kMarker + "AAAA"), L"SECURITYMGRSSO bad header"},
        {forged(1, listOf({der}), {{L"iterations", 10'000'001}}), L"too many iterations"},
        {forged(1, "abc"), L"bad total blob size"},
        {forged(1, word(1) + word(der.size() + 1) + der), L"bad total blob size"},
        {forged(2, listOf({der, der, der})), L"inconsistent blob count"},
        {forged(0x80000001, listOf({der, der})), L"inconsistent blob count"},
        {forged(1, listOf({der, "abcd"})), L"bad container size"},
        {forged(1, listOf({der, word(1024) + word(0xFFFFFFFF) + "name"})), L"bad container size"},
        {forged(1, listOf({der, keyEntry("name", "")})), L"bad container size"},
        {forged(1, listOf({"junk"})), L"certificate load error"},
        {forged(1, listOf({der}), {{L"FriendlyName", L""}}), L"add certificate failed"},
    };
    for (const auto& [blob, text] : cases) EXPECT_EQ(refusal(L"importCertificates", {kToTarget}, blob), text);
    // None of the refused blobs may leave a certificate behind, not even those that fail late.
    EXPECT_THAT(contentOf(L"Target"), ElementsAre());

    // The extra text takes two bytes per character, so the header becomes larger than the payload.
    // That is allowed, and the import must not confuse the two sizes.
    const std::string longHeader = forged(1, listOf({der}), {{L"note", std::wstring(der.size(), L'n')}});
    EXPECT_EQ(vault(L"importCertificates", {kToTarget}, longHeader).text(L"count"), L"1");
}

// What the import answers is not compared: damage may well hit a harmless byte. The test passes if
// the process survives every copy.
TEST_F(TransferTest, DamagedBlobsCrashNothing) {
    const auto made = installed({.subject = "/CN=a"}, {.friendlyName = L"A"});
    const auto importCopies = [](const std::string& sample, const auto& wrap) {
        const auto importOne = [&](CORE::ByteSpan copy) {
            if (!copy.empty()) tryVault(L"importCertificates", {kToTarget, kOverwrite}, wrap(asText(copy)));
            // Each copy starts from an empty store, so no import depends on what the one before
            // left there.
            deleteStore(L"Target");
        };
        forEachMutation(CORE::byteView(sample.data(), sample.size()), importOne, 150);
    };
    // The finished blob is damaged here, which exercises the header and the deciphering.
    importCopies(vault(L"exportCertificates", {kSso, kNamedA}).data, std::identity{});
    importCopies(vault(L"exportCertificates", underMaster()).data, std::identity{});
    // The list is damaged before it is enciphered. The blob then opens properly, and the damage
    // reaches the code that reads entries and keys.
    importCopies(listWithKey(made, "damaged"), [](const std::string& list) { return forged(1, list); });
}

}  // namespace
