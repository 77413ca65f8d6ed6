// Making, describing, listing and removing keys through the queue.
#include <set>
#include <thread>

#include "tests/keyvault/vault_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_server.h"

namespace {

using namespace support;
using testing::HasSubstr;
using LifecycleTest = VaultTest;

TEST_F(LifecycleTest, GenerationsCountUpAndAreFoundByTextOrItem) {
    EXPECT_EQ(vault(L"ADDMASTER", {{L"name", L"M"}}).text(L"gen"), L"1");
    EXPECT_EQ(vault(L"addMaster", {{L"name", L"m#5"}}).text(L"gen"), L"2");
    EXPECT_EQ(vault(L"latest", {{L"name", L"M#1"}}).text(L"gen"), L"2");
    EXPECT_EQ(vault(L"exist", {{L"name", L"M"}, {L"gen", 2}}).bag.size(), 0U);
    vault(L"exist", {{L"name", L"securitymgrsso"}});

    vault(L"addKey", {{L"name", L"K"}, {L"length", 128}});
    addStoredKey(L"addKey", L"K", 192, L"M#1");
    const VaultAnswer second = vault(L"info", {{L"name", L"K"}, {L"gen", 2}});
    EXPECT_EQ(second.bag, itemsOf({{L"name", L"K"},
                                   {L"generation", 2},
                                   {L"type", L"OperationalKey"},
                                   {L"subType", L"Symmetric"},
                                   {L"keyLength", 192},
                                   {L"persist", L"true"},
                                   {L"encipherName", L"M"},
                                   {L"encipherGen", 1}}));
    EXPECT_EQ(vault(L"info", {{L"name", L"K#1"}, {L"gen", 2}}).text(L"keyLength"), L"128");

    EXPECT_EQ(vault(L"list").text(L"names"), L"K#1, K#2, M#1, M#2");
    EXPECT_EQ(vault(L"list", {{L"name", L"k"}, {L"ex", 1}}).bag, itemsOf({{L"names", L"K#1, K#2"}, {L"count", 2}}));
    EXPECT_EQ(
        vault(L"list", {{L"ex", 1}}).bag,
        itemsOf({{L"namesCNG", L"K#1, K#2, M#1, M#2"}, {L"countCNG", 4}, {L"countShared", 0}, {L"countInCapi", 0}}));
}

TEST_F(LifecycleTest, BadRequestsAreExplainedAndChangeNothing) {
    vault(L"addMaster", {{L"name", L"M"}});
    vault(L"addKey", {{L"name", L"K"}, {L"length", 128}});
    const VaultItem fresh{L"name", L"N"};
    const VaultItem persist{L"persist", L"true"};
    const struct {
        const wchar_t* operation;
        VaultItems items;
        std::string data;
        const wchar_t* error;
    } cases[] = {
        {L"addMaster", {}, "", L"'' - empty keyname"},
        {L"addMaster", {{L"name", L"shared##K"}}, "", L"'shared##K' - namespace not allowed"},
        {L"addMaster", {{L"name", L"K\\1"}}, "", L"'K\\1' - invalid keyname"},
        {L"addContext", {fresh, {L"length", 512}}, "", L"bad session key length"},
        {L"addKey", {fresh, {L"length", 320}}, "", L"bad session key length"},
        {L"addKeyPair", {fresh, {L"length", 4096}}, "", L"bad keypair length"},
        {L"addKey",
         {fresh, {L"length", 128}, persist, {L"encipherName", L"K"}},
         "",
         L"key exists but is of wrong type"},
        {L"addKey", {fresh, {L"length", 128}, persist, {L"encipherName", L"X"}}, "", L"The name does not exist"},
        {L"deriveKey", {fresh, {L"deriveFromKey", L"M"}, {L"context", L"K"}}, "", L"key exists but is of wrong type"},
        {L"exist", {{L"name", L"M"}}, "", L"The generation does not exist"},
        {L"exist", {{L"name", L"M#2"}}, "", L"The generation does not exist"},
        {L"exist", {{L"name", L"shared##SECURITYMGRSSO"}}, "", L""},
        {L"info", {{L"name", L"shared##M"}}, "", L"The shared name does not exist or failed to load"},
        {L"remove", {fresh}, "", L"key name does not exist"},
        {L"remove", {{L"name", L"shared##K"}}, "", L"Remove of shared key is not allowed"},
        {L"id", {{L"name", L"M"}, {L"salt", std::string(11, 's')}}, "", L"id salt parameter is missing or too small"},
        {L"encipher", {{L"name", L"K"}}, "", L""},
        {L"encipher", {{L"name", L"K"}, {L"extraBytes", 5}}, "four", L"bad extraBytes"},
        {L"encipher", {{L"name", L"K"}, {L"extraBytes", -1}}, "four", L"bad extraBytes"},
        {L"encipher", {{L"name", L"K"}, {L"transform", itemsOf({{L"KP_NONSENSE", 1}})}}, "four", L""},
        {L"putData", {fresh, {L"encipherName", L"K"}}, "", L"no data provided"},
        {L"putData", {fresh, {L"encipherName", L"M"}}, "data", L"key exists but is of wrong type"},
        {L"getKeyRaw", {{L"name", L"M"}}, "", L"key exists but is of wrong type"},
        {L"putKeyRaw", {fresh, {L"encipherName", L"M"}}, std::string(11, 'k'), L"bad data size"},
        {L"putKeyRaw", {fresh, {L"encipherName", L"M"}}, std::string(28, 'k'), L""},
        {L"getPublic", {{L"name", L"K"}}, "", L"key exists but is of wrong subtype"},
        {L"putPublic", {fresh}, "key", L"Signature or signature data is missing"},
        {L"signHash", {{L"name", L"K"}}, "", L"Failed to initialize key hash params"},
        {L"export", {{L"name", L"K"}, {L"encipherName", L"M"}}, "", L"the key is of wrong type"},
        {L"import", {}, "short", L"invalid binary input data size"},
        {L"import", {}, std::string("\0\0\0\0\x14", 5) + std::string(15, 0), L"invalid header data size"},
        {L"getRandom", {}, "", L"getRandom: either binary data or length is needed"},
        {L"getRandom", {{L"length", -1}}, "", L"getRandom: bad length"},
        {L"setRandomSeed", {}, "", L"setRandomSeed: no binary data in"},
    };
    for (const auto& [operation, items, data, error] : cases) EXPECT_EQ(refusal(operation, items, data), error);
    EXPECT_EQ(tryVault(L"addMasterKey").text(L"ErrorCode"), L"120");

    CORE::PropertyBag withNul, response;
    withNul.add(L"name", CORE::wstr{L"K\0x", 3});
    EXPECT_EQ(CORE::KeyVaultCall(L"addMaster", withNul, response), CORE::MessageHandler::Error);
    EXPECT_EQ(vault(L"list").text(L"names"), L"K#1, M#1");
}

TEST_F(LifecycleTest, RemoveRespectsDependentsEvenThoseNotLoadedYet) {
    vault(L"addMaster", {{L"name", L"M"}});
    vault(L"addMaster", {{L"name", L"M"}});
    addStoredKey(L"addKey", L"K", 256, L"M");
    restart();

    EXPECT_EQ(refusal(L"remove", {{L"name", L"m"}, {L"checkDependents", 1}}), L"has dependent (K#1)");
    EXPECT_EQ(vault(L"remove", {{L"name", L"m"}}).text(L"count"), L"2");
    restart();
    EXPECT_EQ(vault(L"clear").text(L"count"), L"1");
    restart();
    EXPECT_EQ(vault(L"clear").text(L"count"), L"0");
}

TEST_F(LifecycleTest, AKeyInMemoryCannotLeadToAnotherKeysRecords) {
    vault(L"addMaster", {{L"name", L"M"}});
    vault(L"addKey", {{L"name", L"M\\"}, {L"length", 128}});
    vault(L"remove", {{L"name", L"M\\"}});
    restart();
    vault(L"exist", {{L"name", L"M#1"}});
}

TEST_F(LifecycleTest, ParallelAdditionsGetDistinctGenerationsWhileAKeyInUseComesAndGoes) {
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<std::wstring> generations[kThreads];
    std::vector<std::thread> threads;
    for (auto& mine : generations) {
        threads.emplace_back([&mine] {
            for (int round = 0; round < kRounds; ++round) {
                mine.push_back(vault(L"addKey", {{L"name", L"Many"}, {L"length", 128}}).text(L"gen"));
                vault(L"addKey", {{L"name", L"Brief"}, {L"length", 128}});
                const VaultAnswer used = tryVault(L"encipher", {{L"name", L"Brief"}}, std::string(100'000, 'x'));
                EXPECT_TRUE(used.ok || used.error() == L"The name does not exist") << narrow(used.error());
                tryVault(L"remove", {{L"name", L"Brief"}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::wstring> distinct;
    for (const auto& mine : generations) distinct.insert(mine.begin(), mine.end());
    EXPECT_EQ(distinct.size(), size_t{kThreads} * kRounds);
}

TEST_F(LifecycleTest, RandomBytesComeInTheSizeAskedFor) {
    const std::string first = vault(L"getRandom", {{L"length", 32}}).data;
    EXPECT_EQ(first.size(), 32U);
    EXPECT_NE(first, vault(L"getRandom", {{L"length", 32}, {L"algorithm", L"RNG"}}).data);

    const std::string entropy(16, 'e');
    const std::string mixed = vault(L"getRandom", {{L"length", 99}}, entropy).data;
    EXPECT_EQ(mixed.size(), entropy.size());
    EXPECT_NE(mixed, entropy);
    EXPECT_EQ(vault(L"setRandomSeed", {}, entropy).data, "");
    EXPECT_THAT(refusal(L"getRandom", {{L"length", 1}, {L"algorithm", L"Dice"}}),
                HasSubstr(L"BCryptOpenAlgorithmProvider FAILED, alg=Dice, algProv=, status="));
}

TEST_F(LifecycleTest, AnotherProcessIsRefused) {
    const TcpServer server;
    const Channel channel = server.connect();
    ASSERT_TRUE(channel);
    const Answer answer = ask(L"KeyVault", L"getRandom", itemsOf({{L"length", 1}}), {.channel = channel.get()});
    EXPECT_EQ(answer.bag.getErrorText(), L"KeyVault remote access is not allowed");
}

TEST_F(LifecycleTest, TheExtendedTraceListsTheKeysAtTheStart) {
    vault(L"addMaster", {{L"name", L"Traced"}});
    registry.set(L"KeyVaultExtendedTraceLog", L"yes");
    restart();
    const LogCapture log;
    vault(L"finish");
    EXPECT_TRUE(log.has(L"Traced#1", CORE::kTrace));
}

}  // namespace
