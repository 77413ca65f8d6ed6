// Keys that earlier versions stored, shared and exported.
#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "libs/keyvault/store/export_blob.h"
#include "libs/keyvault/store/key_cache.h"
#include "tests/keyvault/legacy_writer.h"
#include "tests/keyvault/other_program.h"
#include "tests/support/log_capture.h"
#include "wine/stand_in.h"

namespace {

using namespace support;

constexpr DWORD kUpgradeDelayMs = 120'000;

/// While there is one, this event stands for the end of the upgrade's delay.
constinit std::atomic<HANDLE> g_delayOver{nullptr};

DWORD WINAPI waitForObject(HANDLE object, DWORD ms) {
    const HANDLE both[] = {object, g_delayOver};
    if (ms != kUpgradeDelayMs || !both[1]) return RMX_REAL(L"kernel32.dll", WaitForSingleObject)(object, ms);
    return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

/// While it is set, no registry value can be deleted.
constinit std::atomic<bool> g_deletesFail{false};

LSTATUS WINAPI deleteValue(HKEY key, LPCWSTR name) {
    return g_deletesFail ? ERROR_ACCESS_DENIED : RMX_REAL(L"advapi32.dll", RegDeleteValueW)(key, name);
}

const LegacyWriter::Under kMaster{L"M", std::string(32, 'm')};
const LegacyWriter::Under kKey{L"K", std::string(32, '1')};
const std::string kSecondKey(32, '2');
const std::wstring kLegacyShares = L"KeyVault\\__shared__\\";

std::wstring unconverted() {
    return vault(L"list", {{L"ex", L"true"}}).text(L"namesInCapi");
}

bool isRekeying(int waitSeconds = 0) {
    return vault(L"isRekeying", {{L"waitToStopSeconds", waitSeconds}}).bag.getBool(L"rekeying");
}

class LegacyTest : public VaultTest {
protected:
    LegacyTest() {
        registry.removeTree(L"KeyVault");
        registry.removeTree(L"KeyVaultCNG\\__shared__");
        CORE::storeKeyCache(treeContainer.c_str(), {});
    }

    LegacyWriter writeKeys(const std::wstring& module = ownModule(), const std::wstring& keyPrefix = {}) {
        LegacyWriter writer{registry, module, keyPrefix + module};
        writer.addMaster(L"M", 1, kMaster.keyBytes);
        writer.addKey(L"K", 1, kKey.keyBytes, kMaster);
        writer.addKey(L"K", 2, kSecondKey, kMaster);
        return writer;
    }

    const std::wstring treeContainer = L"ostrel_pelm_" + ownModule() + L'1';
};

TEST_F(LegacyTest, KeysAreListedAndConvertOnUseWithTheSameMaterial) {
    LegacyWriter writer = writeKeys();
    writer.addData(L"D", "old secret", kKey);
    const std::string publicKey = writer.addKeyPair(L"P", kMaster);
    const auto expectSameMaterial = [&] {
        EXPECT_EQ(vault(L"getData", {{L"name", L"D"}, {L"decipher", 1}}).data, "old secret");
        EXPECT_EQ(rawKey(L"K#1"), kKey.keyBytes);
        EXPECT_EQ(rawKey(L"K#2"), kSecondKey);
        EXPECT_EQ(vault(L"getPublic", {{L"name", L"P"}}).data, publicKey);
    };

    EXPECT_EQ(unconverted(), L"D#1, K#1, K#2, M#1, P#1");
    addStoredKey(L"addKey", L"K", 128, L"M");
    EXPECT_EQ(unconverted(), L"D#1, P#1");
    EXPECT_EQ(vault(L"latest", {{L"name", L"K"}}).text(L"gen"), L"3");
    vault(L"rekey");
    expectSameMaterial();
    EXPECT_EQ(vault(L"info", {{L"name", L"P"}}).text(L"importedFromCAPI"), L"true");
    EXPECT_TRUE(registry.get(writer.recordPath(L"K", 1)));

    registry.removeTree(L"KeyVault");
    restart();
    expectSameMaterial();
}

TEST_F(LegacyTest, ARemovedKeyStaysAwayAndAPresentKeyKeepsItsName) {
    vault(L"addMaster", {{L"name", L"Mine"}});
    const std::string mine = keyId(L"Mine");
    LegacyWriter writer = writeKeys(ownModule(), L"ostrel_pelm_");
    for (const int generation : {1, 2}) writer.addMaster(L"Mine", generation, kMaster.keyBytes);
    writer.addMaster(L"a,b", 1, kMaster.keyBytes);
    restart();
    EXPECT_EQ(rawKey(L"K"), kSecondKey);
    for (const wchar_t* name : {L"K", L"a,b"}) vault(L"remove", {{L"name", name}});
    restart();
    EXPECT_EQ(vault(L"list").text(L"names"), L"M#1, Mine#1");
    EXPECT_EQ(keyId(L"Mine"), mine);
}

TEST_F(LegacyTest, ADamagedRecordStopsItsKeyWhoseConversionIsResumedAfterARestart) {
    const LegacyWriter writer = writeKeys();
    const std::wstring path = writer.recordPath(L"K", 2);
    const std::string good = registry.get(path).value().bytes;
    std::string flipped = good;
    flipped[30] ^= 1;
    const LogCapture log;
    for (const std::string& bad : {flipped, good.substr(0, 20), registry.get(writer.recordPath(L"K", 1))->bytes}) {
        registry.setRaw(path, REG_BINARY, bad);
        refusal(L"exist", {{L"name", L"K#2"}});
    }
    for (const wchar_t* text : {L"BAD SIGNATURE", L"BAD CONTENT", L"MISMATCH"}) EXPECT_TRUE(log.has(text)) << text;

    registry.setRaw(path, REG_BINARY, good);
    restart();
    EXPECT_EQ(rawKey(L"K"), kSecondKey);
}

TEST_F(LegacyTest, KeysThatEncipherEachOtherFailToConvert) {
    LegacyWriter writer = writeKeys();
    writer.addKey(L"A", 1, kSecondKey, {L"B", kSecondKey});
    writer.addKey(L"B", 1, kSecondKey, {L"A", kSecondKey});
    const LogCapture keepsTheErrorsFromTheDisk;
    refusal(L"exist", {{L"name", L"A#1"}});
}

TEST_F(LegacyTest, TheDelayedUpgradeConvertsEverythingUnlessTheVaultClosesFirst) {
    const Signal delayOver;
    g_delayOver = delayOver.handle();
    writeKeys();
    vault(L"init");
    EXPECT_TRUE(isRekeying());
    restart();
    EXPECT_FALSE(isRekeying());

    EXPECT_EQ(unconverted(), L"K#1, K#2, M#1");
    SetEvent(delayOver.handle());
    EXPECT_FALSE(isRekeying(30));
    EXPECT_EQ(unconverted(), L"");
    g_delayOver = nullptr;
}

TEST_F(LegacyTest, ALostTreeKeyIsRestoredFromTheKeyCache) {
    const std::string copy = writeKeys().treeKeyBlob();
    CORE::storeKeyCache(treeContainer.c_str(), CORE::byteView(copy.data(), copy.size()));
    machineContainer(treeContainer, CRYPT_DELETEKEYSET);
    ASSERT_FALSE(machineContainer(treeContainer));
    EXPECT_EQ(rawKey(L"K"), kSecondKey);
    EXPECT_FALSE(isRekeying());
}

TEST_F(LegacyTest, ALegacyShareIsReadThenPublishedOnConversionAndStaysWithdrawn) {
    writeKeys();
    registry.set(kLegacyShares + L"K", ownModule() + L",2,someone,reader");
    std::string second;
    {
        OtherProgram reader{L"reader"};
        EXPECT_EQ(reader.names(), "shared##K#1, shared##K#2");
        const std::string first = reader.idOf("shared##K#1");
        second = reader.idOf("shared##K");
        EXPECT_EQ(refusal(L"remove", {{L"name", L"K"}}), L"Remove of shared key is not allowed");

        EXPECT_EQ(first, keyId(L"K#1"));
        EXPECT_EQ(second, keyId(L"K#2"));
        addStoredKey(L"addKey", L"K", 128, L"M");
        EXPECT_TRUE(reader.comesToSee("shared##K", keyId(L"K#3")));
        vault(L"unshare", {{L"name", L"K"}});
        EXPECT_TRUE(reader.comesToSee("shared##K#2", ""));
    }
    EXPECT_NE(second, "");
    EXPECT_EQ(OtherProgram{L"reader"}.names(), "");
    restart();
    refusal(L"isShared", {{L"name", L"K"}});
}

/// While its share value is there the key is still offered, and the legacy offer must stay for the readers that fall
/// back on it.
TEST_F(LegacyTest, AnUnshareWithdrawsTheLegacyOfferOnlyOnceTheShareValueIsGone) {
    writeKeys();
    registry.set(kLegacyShares + L"K", ownModule() + L",2,reader");
    EXPECT_EQ(rawKey(L"K"), kSecondKey);
    const std::wstring withdrawn = storePath() + L"\\capiUnshared";

    g_deletesFail = true;
    refusal(L"unshare", {{L"name", L"K"}});
    g_deletesFail = false;
    EXPECT_FALSE(registry.get(withdrawn));
    vault(L"isShared", {{L"name", L"K"}});

    vault(L"unshare", {{L"name", L"K"}});
    EXPECT_TRUE(registry.get(withdrawn));
    restart();
    refusal(L"isShared", {{L"name", L"K"}});
}

TEST_F(LegacyTest, AnOldExportBlobIsUnwrappedInAContainerThatDoesNotStay) {
    vault(L"addKeyPair", {{L"name", L"Inbox"}, {L"length", 1024}});
    vault(L"addMaster", {{L"name", L"M"}});
    vault(L"addKey", {{L"name", L"Ephemeral"}, {L"length", 256}});
    const std::string exported = keyId(L"M");
    const std::string blob = vault(L"export", {{L"name", L"M"}, {L"encipherName", L"Ephemeral"}}).data;
    vault(L"remove", {{L"name", L"M"}});

    std::string wrapped = judge(
        "openssl rsa -pubin -inform MSBLOB -in key -out pem && openssl pkeyutl -encrypt -pubin "
        "-inkey pem -pkeyopt rsa_padding_mode:oaep -in in -out out",
        {{L"key", vault(L"getPublic", {{L"name", L"Inbox"}}).data}, {L"in", rawKey(L"Ephemeral")}});
    std::ranges::reverse(wrapped);
    const std::string simpleBlob = std::string{"\x01\x02\0\0\x10\x66\0\0\0\xa4\0\0", 12} + wrapped;
    const auto header = CORE::mblobHeaderSet(
        itemsOf({{L"encipherName", L"Inbox"}, {L"encipherGen", 1}, {L"EPHEMERAL-KEY", simpleBlob}}), 1);

    vault(L"import", {}, std::string{header.begin(), header.end()} + blob.substr(wordAt(blob, 4)));
    EXPECT_EQ(keyId(L"M"), exported);
    EXPECT_FALSE(machineContainer(L"ostrel_pelm_" + ownModule() + L"_importEphemeralKey"));
}

/// Its wrapped key must be exactly as long as the recipient's modulus. A new blob whose mark of the new form is damaged
/// reads as an old one whose wrapped key is 12 bytes short, and such blobs once damaged the heap.
TEST_F(LegacyTest, AnOldExportBlobWhoseWrappedKeyHasTheWrongLengthIsRefused) {
    vault(L"addKeyPair", {{L"name", L"Inbox"}, {L"length", 1024}});
    for (const size_t size : {1, 116, 127, 129, 256}) {
        SCOPED_TRACE(size);
        const std::string simpleBlob = std::string{"\x01\x02\0\0\x10\x66\0\0\0\xa4\0\0", 12} + std::string(size, 'w');
        const auto header = CORE::mblobHeaderSet(
            itemsOf({{L"encipherName", L"Inbox"}, {L"encipherGen", 1}, {L"EPHEMERAL-KEY", simpleBlob}}), 1);
        refusal(L"import", {}, std::string{header.begin(), header.end()} + std::string(32, 'p'));
        ASSERT_EQ(_heapchk(), _HEAPOK);
    }
}

}  // namespace

RMX_REPLACE(WaitForSingleObject, waitForObject);
RMX_REPLACE(RegDeleteValueW, deleteValue);
