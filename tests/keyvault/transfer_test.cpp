// Keys on their way from one vault to another.
#include "libs/keyvault/store/export_blob.h"
#include "tests/keyvault/vault_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/mutation.h"

namespace {

using namespace support;
using CORE::ByteView;

const VaultItems kProof{{L"binDataToSign", std::string{"challenge"}}, {L"transform", itemsOf({{L"7", L"SHA256"}})}};
const VaultItems kOverwrite{{L"allowOverwrite", L"true"}};

std::wstring idOf(const wchar_t* name) {
    return vault(L"id", {{L"name", name}, {L"salt", std::string(16, 's')}}).text(L"id");
}

std::string idsOfTransferredKeys() {
    return narrow(idOf(L"M#1") + idOf(L"M#2") + idOf(L"K") + idOf(L"P"));
}

VaultItems with(VaultItems items, const VaultItems& more) {
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

/// Offers a public key, imports what comes back for it, and tells what it has after a restart.
TEST_ROLE(recipient) {
    const std::wstring folder = args.at(0);
    {
        const RunningFramework running;
        vault(L"addKeyPair", {{L"name", L"Inbox"}, {L"length", 2048}});
        const VaultAnswer offer = vault(L"getPublic", with(kProof, {{L"name", L"Inbox"}}));
        writeFile(folder + L"\\key", offer.data);
        writeFile(folder + L"\\proof", offer.bytes(L"binDataSigned"));
        tellParent("offered");
        hearParent();
        vault(L"import", {}, readFile(folder + L"\\M"));
        for (const wchar_t* name : {L"\\K", L"\\P"}) vault(L"putKey", {}, readFile(folder + name));
    }
    const RunningFramework running;
    tellParent(idsOfTransferredKeys());
    return 0;
}

class TransferTest : public VaultTest {
protected:
    TransferTest() { vault(L"addKey", {{L"name", L"Wrap"}, {L"length", 256}}); }

    static std::string wrapped(const wchar_t* operation, const wchar_t* name) {
        return vault(operation, {{L"name", name}, {L"encipherName", L"Wrap"}}).data;
    }

    static std::string payloadOf(const std::string& blob) {
        return vault(L"decipher", {{L"name", L"Wrap"}}, blob.substr(wordAt(blob, 4))).data;
    }

    /// What a peer who holds the wrapping key could send.
    static std::string blobOf(uint32_t count, const std::string& payload) {
        const auto header = CORE::mblobHeaderSet(itemsOf({{L"encipherName", L"Wrap"}, {L"encipherGen", 1}}), count);
        return std::string{header.begin(), header.end()} + tryVault(L"encipher", {{L"name", L"Wrap"}}, payload).data;
    }

    /// An export record with its length in front; `keyBytes` other than 32 make its key bad.
    static std::string recordOf(const VaultItems& items, size_t keyBytes = 32) {
        std::string key = std::string{"\x08\x02\0\0\x10\x66\0\0\x20\0\0\0", 12} + std::string(keyBytes, 'k');
        const auto record = CORE::buildRecord(CORE::byteView(key.data(), key.size()), itemsOf(items), 0);
        const std::string bytes{record.begin(), record.end()};
        return bytes.substr(0, 4) + bytes;
    }
};

TEST_F(TransferTest, KeysExportedForASecondProgramImportThere) {
    const std::wstring folder = makeTempFolder();
    auto recipient = ChildProcess::roleAs(L"recipient.exe", "recipient", {folder});
    for (int i = 0; i < 2; ++i) vault(L"addMaster", {{L"name", L"M"}});
    addStoredKey(L"addKey", L"K", 192, L"M");
    addStoredKey(L"addKeyPair", L"P", 1024, L"M");

    ASSERT_EQ(recipient.readLine(), "offered");
    vault(L"putPublic", with(kProof, {{L"name", L"Inbox"}, {L"binDataSigned", readFile(folder + L"\\proof")}}),
          readFile(folder + L"\\key"));
    for (const auto& [operation, name] : {std::pair{L"export", L"M"}, {L"getKey", L"K"}, {L"getKey", L"P"}}) {
        writeFile(folder + L'\\' + name, vault(operation, {{L"name", name}, {L"encipherName", L"Inbox"}}).data);
    }
    EXPECT_EQ(recipient.ask("import"), idsOfTransferredKeys());
}

TEST_F(TransferTest, AnImportSkipsWhatIsThereOrReplacesTheWholeKey) {
    for (int i = 0; i < 2; ++i) vault(L"addMaster", {{L"name", L"M"}});
    const std::wstring exported = idOf(L"M#1");
    const std::string blob = wrapped(L"export", L"M");
    EXPECT_EQ(vault(L"import", {}, blob).bag.size(), 0U);
    refusal(L"putKey", kOverwrite, blob);

    vault(L"remove", {{L"name", L"M"}});
    vault(L"addMaster", {{L"name", L"M"}});
    EXPECT_EQ(vault(L"import", {}, blob).text(L"count"), L"1");
    EXPECT_NE(idOf(L"M#1"), exported);

    vault(L"addMaster", {{L"name", L"M"}});
    EXPECT_EQ(vault(L"import", kOverwrite, blob).text(L"count"), L"2");
    restart();
    EXPECT_EQ(vault(L"list").text(L"names"), L"M#1, M#2");
    EXPECT_EQ(idOf(L"M#1"), exported);
}

/// What comes without an enciphering key is stored under the root key, which has room for a pair of 1024 bits only.
TEST_F(TransferTest, KeysFromMemoryAreStoredWhenImportedAndOutliveARekeyAndARestart) {
    vault(L"addKeyPair", {{L"name", L"P"}, {L"length", 1024}});
    vault(L"addKeyPair", {{L"name", L"Long"}, {L"length", 2048}});
    vault(L"addKey", {{L"name", L"K"}, {L"length", 128}});
    const std::wstring pair = idOf(L"P"), key = idOf(L"K"), longPair = idOf(L"Long");
    for (const wchar_t* name : {L"P", L"K"}) vault(L"putKey", kOverwrite, wrapped(L"getKey", name));
    refusal(L"putKey", kOverwrite, wrapped(L"getKey", L"Long"));
    EXPECT_EQ(idOf(L"Long"), longPair);
    vault(L"rekey");
    EXPECT_EQ(idOf(L"P"), pair);
    restart();
    EXPECT_EQ(vault(L"list").text(L"names"), L"K#1, P#1");
    EXPECT_EQ(idOf(L"K"), key);
    EXPECT_EQ(idOf(L"P"), pair);
}

TEST_F(TransferTest, OneBadRecordLeavesEverythingAsItWas) {
    vault(L"addMaster", {{L"name", L"M"}});
    const std::wstring before = idOf(L"M");
    const VaultItems master{{L"name", L"M"}, {L"generation", 1}, {L"type", L"MasterKey"}, {L"subType", L"Symmetric"}};
    const std::string good = recordOf(master);
    const VaultItems second = with(master, {{L"generation", 2}});

    const std::string bad[] = {
        "",
        good.substr(0, good.size() - 1),
        recordOf(second, 31),
        recordOf(with(second, {{L"name", L""}})),
        recordOf(with(second, {{L"name", L"M\\1"}})),
        recordOf(with(second, {{L"name", L"M#1"}})),
        recordOf(with(second, {{L"generation", 0}})),
        recordOf(with(second, {{L"generation", L"4294967297"}})),
        recordOf(with(second, {{L"type", L"ApplicationData"}})),
        recordOf(with(second, {{L"encipherName", L"Absent"}, {L"encipherGen", 1}})),
        recordOf(with(second, {{L"encipherName", L"M"}, {L"encipherGen", 1}})),
    };
    for (const std::string& record : bad) {
        SCOPED_TRACE(&record - bad);
        refusal(L"import", kOverwrite, blobOf(2, good + record));
        EXPECT_EQ(vault(L"list").text(L"names"), L"M#1, Wrap#1");
        EXPECT_EQ(idOf(L"M"), before);
    }
    EXPECT_EQ(vault(L"import", kOverwrite, blobOf(2, good + recordOf(second))).text(L"count"), L"2");
}

TEST_F(TransferTest, ARecordThatABlobHoldsTwiceIsEnteredOnce) {
    const VaultItems key{{L"name", L"N"}, {L"generation", 1}, {L"type", L"MasterKey"}, {L"subType", L"Symmetric"}};
    const std::string twice = blobOf(2, recordOf(key) + recordOf(key));
    for (const VaultItems& request : {VaultItems{}, kOverwrite}) {
        EXPECT_EQ(vault(L"import", request, twice).text(L"count"), L"1");
        EXPECT_EQ(vault(L"list").text(L"names"), L"N#1, Wrap#1");
    }
    restart();
    EXPECT_EQ(vault(L"list").text(L"names"), L"N#1");
}

TEST_F(TransferTest, KeysThatEncipherEachOtherFailToLoad) {
    const auto import = [](const wchar_t* name, const wchar_t* under) {
        const VaultItems items{{L"name", name},
                               {L"generation", 1},
                               {L"type", L"MasterKey"},
                               {L"encipherName", under},
                               {L"encipherGen", 1}};
        vault(L"import", kOverwrite, blobOf(1, recordOf(items)));
    };
    vault(L"addMaster", {{L"name", L"A"}});
    import(L"B", L"A");
    import(L"A", L"B");
    restart();
    refusal(L"exist", {{L"name", L"A#1"}});
}

TEST_F(TransferTest, DamagedBlobsAndRecordsCrashNothingAndARefusalChangesNothing) {
    constexpr size_t kRounds = 600;
    const LogCapture keepsTheErrorsFromTheDisk;
    vault(L"addKeyPair", {{L"name", L"P"}, {L"length", 1024}});
    vault(L"addKey", {{L"name", L"K"}, {L"length", 128}});
    const auto offer = [](const std::string& blob) {
        const std::wstring before = vault(L"list").text(L"names");
        if (!tryVault(L"putKey", kOverwrite, blob).ok) EXPECT_EQ(vault(L"list").text(L"names"), before);
    };
    const auto damage = [](const std::string& sample, const auto& use) {
        const auto useBytes = [&](ByteView bytes) { use(std::string{bytes.begin(), bytes.end()}); };
        forEachMutation(CORE::byteView(sample.data(), sample.size()), useBytes, kRounds);
    };

    const std::string payloads[] = {payloadOf(wrapped(L"getKey", L"K")), payloadOf(wrapped(L"getKey", L"P"))};
    damage(vault(L"getKey", {{L"name", L"K"}, {L"encipherName", L"P"}}).data, offer);
    for (const std::string& payload : payloads) {
        damage(payload, [&](const std::string& damaged) { offer(blobOf(1, damaged)); });
    }
}

}  // namespace
