// Pools of ready key pairs.
#include <shlwapi.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/keyvault/vault_fixture.h"
#include "tests/support/log_capture.h"
#include "wine/stand_in.h"

namespace {

using namespace support;

/// While set, no registry tree can be deleted and no text value written.
constinit std::atomic<bool> g_registryRefuses{false};

auto WINAPI deleteTree(HKEY key, LPCWSTR subkey) -> decltype(SHDeleteKeyW(key, subkey)) {
    return g_registryRefuses ? ERROR_ACCESS_DENIED : RMX_REAL(L"shlwapi.dll", SHDeleteKeyW)(key, subkey);
}

LSTATUS WINAPI setValue(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    if (g_registryRefuses && type == REG_SZ) return ERROR_ACCESS_DENIED;
    return RMX_REAL(L"advapi32.dll", RegSetValueExW)(key, name, reserved, type, data, size);
}

constexpr int kImpossibleLength = 7;

VaultItems collection(const std::wstring& name, int least, int most, int bits = 1024) {
    return {{L"collectionName", name},
            {L"collectionMinKeycount", least},
            {L"collectionMaxKeycount", most},
            {L"collectionKeylength", bits}};
}

VaultItems named(const wchar_t* name) {
    return {{L"collectionName", name}};
}

VaultItems pop(const std::wstring& keyName, const wchar_t* from = L"C", int timeoutMs = 0) {
    return {{L"name", keyName}, {L"collectionName", from}, {L"opTimeoutMs", timeoutMs}};
}

CORE::PropertyBag listingOf(const wchar_t* name) {
    return vault(L"KeyColl_listCollection", named(name)).bag.getBag(name);
}

std::wstring poolOf(const wchar_t* name) {
    const CORE::PropertyBag keys = listingOf(name).getBag(L"collectionKeys");
    std::wstring pool;
    for (size_t i = 1; i <= keys.size(); ++i) pool += (keys.get(CORE::wstr{L"Key["} << i << L']') + L' ').c_str();
    return pool;
}

[[nodiscard]] bool fillsWith(const wchar_t* name, const wchar_t* pool) {
    return eventually([&] { return poolOf(name) == pool; });
}

std::wstring storedKeys() {
    return vault(L"keycoll_LISTKEYS").text(L"names");
}

class CollectionsTest : public VaultTest {
protected:
    CollectionsTest() {
        registry.removeTree(store);
        registry.set(L"KeyVaultCNG\\Settings\\collectionKeygenIntervalMS", L"1");
    }
    ~CollectionsTest() override { g_registryRefuses = false; }

    const std::wstring store = storePath(ownModule() + L"_KeyColl");
};

TEST_F(CollectionsTest, FillsSurvivesARestartAndReplacesWhatIsTakenOrDamaged) {
    vault(L"KeyColl_addCollection", collection(L"C", 2, 3));
    vault(L"KeyColl_addCollection", collection(L"C_1", 1, 1));
    ASSERT_TRUE(fillsWith(L"C", L"C_1 C_2 C_3 ") && fillsWith(L"C_1", L"C_1_1 "));
    restart();
    EXPECT_EQ(poolOf(L"C"), L"C_1 C_2 C_3 ");
    EXPECT_EQ(listingOf(L"C").getInt(L"collectionMinKeycount"), 2);

    vault(L"KeyColl_popCollectionKey", pop(L"Taken"));
    EXPECT_EQ(vault(L"info", {{L"name", L"Taken"}}).text(L"name"), L"_KeyCollC_3");
    EXPECT_EQ(refusal(L"KeyColl_popCollectionKey", pop(L"TAKEN")), L"New keyname already in use: TAKEN");
    EXPECT_TRUE(fillsWith(L"C", L"C_1 C_2 C_4 "));

    registry.setRaw(store + L"\\1\\C_2\\1", REG_BINARY, "damaged");
    restart();
    EXPECT_TRUE(fillsWith(L"C", L"C_1 C_4 C_5 "));
    vault(L"KeyColl_clear");
    restart();
    EXPECT_EQ(storedKeys(), L"___Master___#1");
    EXPECT_EQ(vault(L"KeyColl_listCollection").bag.size(), 0U);
}

TEST_F(CollectionsTest, ParallelPopsAmidRekeysGiveDistinctWorkingKeysThatNeverComeAgain) {
    constexpr int kThreads = 4, kPopsEach = 3;
    vault(L"KeyColl_addCollection", collection(L"C", 2, 3));
    std::set<std::string> publicKeys;
    for (int run = 0; run < 2; ++run) {
        {
            std::vector<std::jthread> threads;
            for (int thread = 0; thread < kThreads; ++thread) {
                threads.emplace_back([thread] {
                    for (int i = 0; i < kPopsEach; ++i) {
                        vault(L"KeyColl_popCollectionKey", pop(std::to_wstring(thread * kPopsEach + i)));
                    }
                });
            }
            vault(L"rekey");
        }
        vault(L"rekey");
        for (int i = 0; i < kThreads * kPopsEach; ++i) {
            const VaultItems key{{L"name", i}};
            EXPECT_TRUE(publicKeys.insert(vault(L"getPublic", key).data).second);
            EXPECT_EQ(vault(L"decipher", key, vault(L"encipher", key, "text").data).data, "text");
        }
        restart();
        EXPECT_EQ(vault(L"list").text(L"names"), L"");
    }
}

TEST_F(CollectionsTest, ChecksRequests) {
    vault(L"KeyColl_addCollection", collection(L"C", 1, 1));
    VaultItems again = collection(L"C", 1, 1);
    again.emplace_back(L"collectionOpenExisting", L"false");
    const std::tuple<const wchar_t*, VaultItems, const wchar_t*> cases[] = {
        {L"addCollection", collection(L"", 1, 1), L"collectionName is missing"},
        {L"addCollection", collection(L"my collectionName", 1, 1), L"collectionName is invalid"},
        {L"addCollection", collection(L"C\\D", 1, 1), L"collectionName is invalid"},
        {L"addCollection", collection(L"c", 1, 1), L"collectionName is invalid"},
        {L"addCollection", collection(L"D", 0, 0), L"collectionMaxKeycount is invalid"},
        {L"addCollection", collection(L"D", 2, 1), L"collectionMaxKeycount is invalid"},
        {L"addCollection", collection(L"D", 1, 1, 0), L"collectionKeylength is missing"},
        {L"addCollection", again, L"Collection already loaded: C"},
        {L"removeCollection", named(L"c"), L"collection does not exist"},
        {L"listCollection", named(L"D"), L""},
        {L"popCollectionKey", pop(L""), L"name is missing"},
        {L"popCollectionKey", pop(L"K", L"D"), L"collection does not exist"},
    };
    for (const auto& [operation, items, error] : cases) {
        EXPECT_EQ(refusal((std::wstring{L"KeyColl_"} + operation).c_str(), items), error);
    }
    EXPECT_EQ(tryVault(L"KeyColl_other").text(L"ErrorCode"), L"120");
}

TEST_F(CollectionsTest, KeepsToTheRegistrysLimitsAndStartsAgainForAnotherLength) {
    registry.set(L"KeyVaultCNG\\Settings\\collectionMaxKeycount", L"2");
    EXPECT_EQ(vault(L"KeyColl_addCollection", collection(L"C", 5, 9, 2048)).text(L"collectionMaxKeycount"), L"9");
    // While the first key of the old length is being made.
    vault(L"KeyColl_addCollection", collection(L"C", 0, 9));
    vault(L"KeyColl_addCollection", collection(L"C", 1, 1));
    EXPECT_EQ(listingOf(L"C").getInt(L"collectionMinKeycount"), 1);
    EXPECT_EQ(listingOf(L"C").getInt(L"collectionMaxKeycount"), 2);
    EXPECT_TRUE(fillsWith(L"C", L"C_1 C_2 "));
    restart();
    EXPECT_EQ(storedKeys(), L"___Master___#1, C_1#1, C_2#1");
    vault(L"KeyColl_popCollectionKey", pop(L"K"));
    EXPECT_EQ(vault(L"info", {{L"name", L"K"}}).text(L"keyLength"), L"1024");
}

TEST_F(CollectionsTest, AWaitForAKeyEndsAtItsTimeOrWithTheCollection) {
    LogCapture log;
    vault(L"KeyColl_addCollection", collection(L"C", 1, 1, kImpossibleLength));
    ASSERT_TRUE(log.waitFor(L"Generate KeyCollection key C_1 FAILED"));
    const size_t attempts = log.count(L"BCrypt");

    std::jthread waiter{
        [] { EXPECT_EQ(refusal(L"KeyColl_popCollectionKey", pop(L"K")), L"KeyCollection not initiated"); }};
    EXPECT_TRUE(eventually([&] { return log.count(L"BCrypt") > attempts; })) << "a pop has the generator try again";
    EXPECT_EQ(refusal(L"KeyColl_popCollectionKey", pop(L"K", L"C", 20)), L"");
    vault(L"KeyColl_removeCollection", named(L"C"));
    waiter.join();
    EXPECT_EQ(log.count(L"Generate KeyCollection key"), 1U);
}

TEST_F(CollectionsTest, AFailingRegistryFailsTheOperationAndChangesNothing) {
    vault(L"KeyColl_addCollection", collection(L"C", 1, 1));
    ASSERT_TRUE(fillsWith(L"C", L"C_1 "));
    g_registryRefuses = true;
    refusal(L"KeyColl_popCollectionKey", pop(L"K"));
    EXPECT_EQ(refusal(L"KeyColl_removeCollection", named(L"C")), L"Failed to remove collection");
    EXPECT_EQ(refusal(L"KeyColl_addCollection", collection(L"D", 1, 1)), L"Failed to initialize collection: D");
    EXPECT_EQ(vault(L"list").text(L"names"), L"");
    EXPECT_EQ(poolOf(L"C"), L"C_1 ");
    EXPECT_EQ(vault(L"KeyColl_listCollection").bag.size(), 1U);
}

TEST_F(CollectionsTest, ALostMasterKeyStartsEverythingAfresh) {
    vault(L"KeyColl_addCollection", collection(L"C", 1, 1));
    ASSERT_TRUE(fillsWith(L"C", L"C_1 "));
    registry.removeTree(store + L"\\1\\___Master___");
    restart();
    EXPECT_EQ(storedKeys(), L"___Master___#1");
    vault(L"KeyColl_addCollection", collection(L"C", 1, 1));
    vault(L"KeyColl_popCollectionKey", pop(L"K"));
}

}  // namespace

RMX_REPLACE(SHDeleteKeyW, deleteTree);
RMX_REPLACE(RegSetValueExW, setValue);
