// Replacing the root key: amid traffic, against a failing registry, and in a process that dies half-way.
#include <shlwapi.h>

#include <atomic>
#include <thread>

#include "tests/keyvault/vault_fixture.h"
#include "tests/support/child_process.h"
#include "wine/stand_in.h"

namespace {

using namespace support;

/// Runs before every change to the registry, the key cache's too; an error code takes the change's place.
constinit std::atomic<LSTATUS (*)()> g_beforeChange{nullptr};
constinit std::atomic<int> g_changesLeft{0};

template <class Function, class... Arguments>
LSTATUS change(Function real, Arguments... arguments) {
    const auto before = g_beforeChange.load();
    const LSTATUS error = before ? before() : ERROR_SUCCESS;
    return error != ERROR_SUCCESS ? error : static_cast<LSTATUS>(real(arguments...));
}

LSTATUS WINAPI setValue(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    return change(RMX_REAL(L"advapi32.dll", RegSetValueExW), key, name, reserved, type, data, size);
}

LSTATUS WINAPI setKeyValue(HKEY key, LPCWSTR subkey, LPCWSTR name, DWORD type, LPCVOID data, DWORD size) {
    return change(RMX_REAL(L"advapi32.dll", RegSetKeyValueW), key, subkey, name, type, data, size);
}

LSTATUS WINAPI deleteValue(HKEY key, LPCWSTR name) {
    return change(RMX_REAL(L"advapi32.dll", RegDeleteValueW), key, name);
}

auto WINAPI deleteTree(HKEY key, LPCWSTR subkey) -> decltype(SHDeleteKeyW(key, subkey)) {
    return change(RMX_REAL(L"shlwapi.dll", SHDeleteKeyW), key, subkey);
}

const std::string kSecret = "kept through every rekey";
constexpr DWORD kKilled = 9;
/// Clearing the other tree, marking it, five records, the root key, two marks, deleting the old tree.
constexpr int kChangesOfARekey = 11;
constexpr int kChangesBeforeTheCommit = 7;

/// Two generations of a master key, each with an operational key of its own, and data under the newest.
class RekeyTest : public VaultTest {
protected:
    RekeyTest() {
        for (int generation = 1; generation <= 2; ++generation) {
            vault(L"addMaster", {{L"name", L"M"}});
            addStoredKey(L"addKey", L"K", 256, L"M");
        }
        vault(L"putData", {{L"name", L"D"}, {L"encipherName", L"K"}}, kSecret);
        generations_ = everyGeneration();
    }

    void expectEveryKey() const {
        EXPECT_EQ(vault(L"getData", {{L"name", L"D"}, {L"decipher", 1}}).data, kSecret);
        EXPECT_EQ(everyGeneration(), generations_);
    }

private:
    static std::wstring everyGeneration() {
        std::wstring ids;
        for (const wchar_t* name : {L"M#1", L"M#2", L"K#1", L"K#2"}) {
            ids += vault(L"id", {{L"name", name}, {L"salt", std::string(16, 's')}}).text(L"id") + L' ';
        }
        return ids;
    }

    std::wstring generations_;
};

TEST_F(RekeyTest, MovesEveryStoredGenerationUnderANewRoot) {
    const std::string oldRoot = rootKeyBlob();
    restart();
    vault(L"addKey", {{L"name", L"InMemory"}, {L"length", 128}});
    vault(L"init");
    EXPECT_EQ(treesOf(), L"1");

    vault(L"init", {{L"rekey", L"true"}});
    EXPECT_EQ(treesOf(), L"2");
    EXPECT_NE(rootKeyBlob(), oldRoot);
    vault(L"exist", {{L"name", L"InMemory#1"}});
    vault(L"addMaster", {{L"name", L"Later"}});
    restart();
    EXPECT_EQ(vault(L"list").text(L"names"), L"D#1, K#1, K#2, Later#1, M#1, M#2");
    vault(L"exist", {{L"name", L"Later#1"}});
    expectEveryKey();
}

TEST_ROLE(dieInRekey) {
    const RunningFramework running;
    vault(L"init");
    g_changesLeft = std::stoi(args.at(0));
    g_beforeChange = []() -> LSTATUS {
        if (g_changesLeft-- == 0) TerminateProcess(GetCurrentProcess(), kKilled);
        return ERROR_SUCCESS;
    };
    const bool done = tryVault(L"rekey").ok;
    g_beforeChange = nullptr;
    return done ? 0 : 1;
}

TEST_F(RekeyTest, AProcessKilledAtAnyStepRestartsWithEveryKey) {
    for (int step = 1; step <= kChangesOfARekey; ++step) {
        // The marks are read differently for the two directions, so each step is tried from both trees.
        const bool committed = step > kChangesBeforeTheCommit;
        for (int direction = 0; direction < (committed ? 2 : 1); ++direction) {
            SCOPED_TRACE(step);
            const std::wstring before = treesOf();
            stop();
            EXPECT_EQ(ChildProcess::role("dieInRekey", {std::to_wstring(step)}).wait(),
                      step < kChangesOfARekey ? kKilled : 0);
            restart();
            expectEveryKey();
            EXPECT_EQ(treesOf(), committed == (before == L"1") ? L"2" : L"1");
        }
        if (!committed && step % 2 == 1) vault(L"rekey");
    }
}

TEST_F(RekeyTest, AFailingRegistryLosesNothingBeforeOrAfterTheCommit) {
    for (const int sound : {3, kChangesBeforeTheCommit, kChangesBeforeTheCommit + 1}) {
        SCOPED_TRACE(sound);
        g_changesLeft = sound;
        g_beforeChange = []() -> LSTATUS { return g_changesLeft-- > 0 ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED; };
        const bool done = tryVault(L"rekey").ok;
        g_beforeChange = nullptr;
        EXPECT_EQ(done, sound > kChangesBeforeTheCommit);

        const std::wstring later = L"Later" + std::to_wstring(sound);
        vault(L"addMaster", {{L"name", later}});
        restart();
        expectEveryKey();
        vault(L"exist", {{L"name", later}, {L"gen", 1}});
        vault(L"remove", {{L"name", later}});
    }
}

TEST_F(RekeyTest, AKeyWhoseRecordsCannotBeDeletedStays) {
    const auto failsTheFirstChange = [](const wchar_t* operation, const VaultItems& items) {
        g_changesLeft = 0;
        g_beforeChange = []() -> LSTATUS { return g_changesLeft-- == 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS; };
        EXPECT_THAT(refusal(operation, items), testing::HasSubstr(L"KeyVault registry delete error"));
        g_beforeChange = nullptr;
    };
    failsTheFirstChange(L"remove", {{L"name", L"K"}});
    expectEveryKey();
    failsTheFirstChange(L"clear", {});
    EXPECT_EQ(vault(L"list").text(L"names"), L"D#1");
}

TEST_F(RekeyTest, WhenNeitherTreeVerifiesNothingIsDeleted) {
    stop();
    ASSERT_EQ(ChildProcess::role("dieInRekey", {L"4"}).wait(), kKilled);
    {
        RegistryFixture damage;
        for (const wchar_t* record : {L"D\\1", L"K\\1", L"K\\2", L"M\\1", L"M\\2"}) {
            damage.setRaw(storePath() + L"\\1\\" + record, REG_BINARY, "damaged");
        }
        restart();
        refusal(L"list");
        EXPECT_EQ(treesOf(), L"12");
    }
    restart();
    expectEveryKey();
}

TEST_F(RekeyTest, TwoRekeysAmidTrafficBothFinish) {
    std::atomic<bool> done{false};
    const auto traffic = [&] {
        while (!done) expectEveryKey();
    };
    std::thread users[] = {std::thread{traffic}, std::thread{traffic}};
    const Pending first{L"KeyVault", L"rekey"}, second{L"KeyVault", L"rekey"};
    EXPECT_EQ(first.answer().result, CORE::respType::Ok);
    EXPECT_EQ(second.answer().result, CORE::respType::Ok);
    done = true;
    for (auto& user : users) user.join();
    EXPECT_EQ(treesOf(), L"1");
    restart();
    expectEveryKey();
}

TEST_F(RekeyTest, IsRekeyingAnswersDuringARekeyAndCanWaitForItsEnd) {
    static Signal begun, mayGoOn;
    g_beforeChange = []() -> LSTATUS {
        begun.set();
        return mayGoOn.wait() ? ERROR_SUCCESS : ERROR_TIMEOUT;
    };
    const Pending rekey{L"KeyVault", L"rekey"};
    ASSERT_TRUE(begun.wait());
    EXPECT_EQ(vault(L"isRekeying").text(L"rekeying"), L"true");
    EXPECT_EQ(vault(L"isRekeying", {{L"waitToStopSeconds", 1}}).text(L"rekeying"), L"true");

    const Pending waiter{L"KeyVault", L"isRekeying", itemsOf({{L"waitToStopSeconds", 60}})};
    mayGoOn.set();
    EXPECT_EQ(waiter.answer().bag.get(L"rekeying", L""), L"false");
    EXPECT_EQ(rekey.answer().result, CORE::respType::Ok);
    g_beforeChange = nullptr;
}

}  // namespace

RMX_REPLACE(RegSetValueExW, setValue);
RMX_REPLACE(RegSetKeyValueW, setKeyValue);
RMX_REPLACE(RegDeleteValueW, deleteValue);
RMX_REPLACE(SHDeleteKeyW, deleteTree);
