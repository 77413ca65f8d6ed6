// What the vault keeps in the registry, and what it does when that is damaged or out of reach.
#include <sddl.h>

#include "tests/keyvault/vault_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/mutation.h"
#include "tests/support/restricted_token.h"
#include "wine/lsa_private_data.h"

namespace {

using namespace support;
using PersistenceTest = VaultTest;

const std::string kSecret = "application data worth keeping";

std::wstring recordPath(const std::wstring& name, int generation) {
    return storePath() + L"\\1\\" + name + L'\\' + std::to_wstring(generation);
}

TEST_ROLE(fillVault) {
    const RunningFramework running;
    vault(L"addMaster", {{L"name", L"M"}});
    addStoredKey(L"addKey", L"K", 256, L"M");
    addStoredKey(L"addKeyPair", L"P", 1024, L"M");
    vault(L"addKey", {{L"name", L"InMemory"}, {L"length", 128}});
    const VaultItem transform{L"transform", itemsOf({{L"KP_IV", std::string(16, 'v')}})};
    vault(L"putData", {{L"name", L"UnderKey"}, {L"encipherName", L"K"}, transform}, kSecret);
    vault(L"putData", {{L"name", L"UnderPair"}, {L"encipherName", L"P"}}, kSecret);
    vault(L"putKeyRaw", {{L"name", L"Copy"}, {L"encipherName", L"M"}, {L"persist", 1}},
          vault(L"getKeyRaw", {{L"name", L"K"}}).data);
    tellParent(hexOf(rawKey(L"K")));
    return 0;
}

TEST_F(PersistenceTest, StoredKeysServeTheNextProcessAndAreNeverInTheClear) {
    auto writer = ChildProcess::role("fillVault");
    const auto key = writer.readLine();
    ASSERT_EQ(writer.wait(), 0U);

    EXPECT_EQ(vault(L"list").text(L"names"), L"Copy#1, K#1, M#1, P#1, UnderKey#1, UnderPair#1");
    EXPECT_EQ(vault(L"getData", {{L"name", L"UnderKey"}, {L"decipher", 1}}).data, kSecret);
    EXPECT_EQ(vault(L"getData", {{L"name", L"UnderPair"}, {L"decipher", 1}}).data, kSecret);
    EXPECT_EQ(hexOf(rawKey(L"K")), key);
    EXPECT_EQ(hexOf(rawKey(L"Copy")), key);
    const VaultItem transform{L"transform", itemsOf({{L"KP_IV", std::string(16, 'v')}})};
    EXPECT_EQ(vault(L"getData", {{L"name", L"UnderKey"}}).data,
              vault(L"encipher", {{L"name", L"K"}, transform}, kSecret).data);

    const std::string modulus = vault(L"getPublic", {{L"name", L"P"}}).data.substr(20);
    for (const wchar_t* name : {L"Copy", L"K", L"M", L"P", L"UnderKey", L"UnderPair"}) {
        for (const std::string& clear :
             {rawKey(L"K"), kSecret, std::string{"KDBM"}, std::string{modulus.rbegin(), modulus.rend()}}) {
            EXPECT_EQ(registry.get(recordPath(name, 1))->bytes.find(clear), std::string::npos) << name;
        }
    }
}

TEST_F(PersistenceTest, ARecordHasItsLayoutAndTheRootKeysSignature) {
    vault(L"addMaster", {{L"name", L"M"}});
    const auto [type, record] = *registry.get(recordPath(L"M", 1));
    EXPECT_EQ(type, DWORD{REG_BINARY});
    EXPECT_EQ(wordAt(record, 0), record.size());
    EXPECT_EQ(wordAt(record, 4), 384U);
    EXPECT_EQ(wordAt(record, 20), 384U);
    const uint32_t entries = wordAt(record, 8) * 6, bytes = wordAt(record, 12), text = wordAt(record, 16);
    ASSERT_EQ(24 + 384 + entries + bytes + text + 384, record.size());

    const std::span regions{reinterpret_cast<const uint8_t*>(record.data()) + 24 + 384, entries + bytes + text};
    CORE::PropertyBag bag;
    EXPECT_TRUE(bag.load(regions.first(entries), regions.subspan(entries, bytes), regions.last(text)));
    EXPECT_EQ(bag, vault(L"info", {{L"name", L"M"}}).bag);

    const size_t signedSize = record.size() - 384;
    judge("openssl dgst -sha256 -keyform MSBLOB -prverify key -signature sig in",
          {{L"key", rootKeyBlob()}, {L"in", record.substr(0, signedSize)}, {L"sig", record.substr(signedSize)}});
}

TEST_F(PersistenceTest, ADamagedOrMovedRecordFailsItsGenerationOnly) {
    for (const wchar_t* name : {L"M", L"M", L"Other"}) vault(L"addMaster", {{L"name", name}});
    const std::wstring path = recordPath(L"M", 1);
    const std::string sound = registry.get(path)->bytes;
    restart();

    const auto loads = [&](const std::string& record, DWORD type = REG_BINARY) {
        registry.setRaw(path, type, record);
        return tryVault(L"exist", {{L"name", L"M#1"}}).ok;
    };
    LogCapture log;
    for (size_t at = 0; at < sound.size(); at += at < 24 ? 1 : 13) {
        std::string flipped = sound;
        flipped[at] ^= 0x10;
        EXPECT_FALSE(loads(flipped)) << at;
        EXPECT_FALSE(loads(sound.substr(0, at))) << at;
    }
    EXPECT_FALSE(loads(sound + '\0'));
    EXPECT_FALSE(loads(sound, REG_NONE));
    EXPECT_FALSE(loads(registry.get(recordPath(L"M", 2))->bytes));
    EXPECT_FALSE(loads(registry.get(recordPath(L"Other", 1))->bytes));
    EXPECT_EQ(log.count(L"KeyVault registry name#gen MISMATCH"), 2U);

    const auto refuse = [&](CORE::ByteView bytes) {
        const std::string damaged{bytes.begin(), bytes.end()};
        if (damaged != sound) EXPECT_FALSE(loads(damaged)) << hexOf(damaged);
        log.clear();
    };
    forEachMutation(CORE::byteView(sound.data(), sound.size()), refuse, 300);

    vault(L"exist", {{L"name", L"M#2"}});
    EXPECT_TRUE(loads(sound));
}

TEST_F(PersistenceTest, WithoutItsRootKeyAStoreStaysAsItIsAndOnlyKeyRequestsFail) {
    vault(L"addMaster", {{L"name", L"M"}});
    {
        RegistryFixture privateData{standin::kPrivateDataKey};
        privateData.remove(L"L$kek-KeyVault_" + ownModule() + L"_root");
        restart();
        const LogCapture log;
        EXPECT_EQ(refusal(L"list"), L"");
        EXPECT_EQ(refusal(L"addMaster", {{L"name", L"N"}}), L"");
        EXPECT_EQ(log.count(L"KeyVault FAILED TO GET ROOTCRYPT, key count=1", CORE::kError), 1U);
        vault(L"getRandom", {{L"length", 1}});
    }
    restart();
    vault(L"exist", {{L"name", L"M#1"}});
}

TEST_ROLE(listKeys) {
    const RunningFramework running;
    return tryVault(L"list").ok ? 0 : 1;
}

TEST_F(PersistenceTest, AUserWithoutTheRightToPrivateDataGetsNoVault) {
    vault(L"addMaster", {{L"name", L"M"}});
    EXPECT_EQ(ChildProcess::role("listKeys").wait(), 0U);
    EXPECT_EQ(ChildProcess::role("listKeys", {}, nonAdministratorToken().get()).wait(), 1U);
}

TEST_F(PersistenceTest, AKeysRecordsAreForTheProcessUserAlone) {
    vault(L"addMaster", {{L"name", L"M"}});
    CORE::UniqueKey key;
    const std::wstring path = kProductKey + L'\\' + storePath() + L"\\1\\M";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, key.put()), 0);
    alignas(void*) BYTE descriptor[1024];
    DWORD size = sizeof descriptor;
    ASSERT_EQ(RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor, &size), 0);
    CORE::UniqueLocal<wchar_t> sddl;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, sddl.put(), nullptr));
    EXPECT_THAT(narrow(sddl.get()), testing::MatchesRegex(R"(D:\(A;;\w+;;;S-1-5-21-\d+-\d+-\d+-\d+\))"));
}

}  // namespace
