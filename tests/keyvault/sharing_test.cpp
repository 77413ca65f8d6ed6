// Keys that one program offers to others.
#include "tests/keyvault/other_program.h"

namespace {

using namespace support;

const std::wstring kShareTree = L"KeyVaultCNG\\__shared__";

class SharingTest : public VaultTest {
protected:
    SharingTest() {
        registry.removeTree(kShareTree);
        vault(L"addMaster", {{L"name", L"M"}});
        addStoredKey(L"addKey", L"K", 256, L"M");
    }

    static VaultItems offer(const wchar_t* name, const std::wstring& to) {
        return {{L"name", name}, {L"ShareToExeNames", to}};
    }

    /// All of the value's characters: a terminator would show.
    std::wstring shareValue(const std::wstring& name) const {
        const auto value = registry.get(kShareTree + L'\\' + name);
        if (!value) return L"none";
        return {reinterpret_cast<const wchar_t*>(value->bytes.data()), value->bytes.size() / sizeof(wchar_t)};
    }
};

TEST_F(SharingTest, AListedProgramFollowsTheKeyWithoutARestartAndAnUnlistedOneNeverSeesIt) {
    OtherProgram reader{L"reader"}, stranger{L"stranger"};
    vault(L"share", offer(L"K", L" someone, READER\t"));
    EXPECT_EQ(shareValue(L"K"), ownModule() + L",1,1,someone, READER");
    ASSERT_FALSE(keyId(L"K").empty());
    EXPECT_TRUE(reader.comesToSee("shared##K", keyId(L"K")));
    EXPECT_EQ(reader.idOf("shared##K#2"), "");
    EXPECT_EQ(reader.idOf("shared##M"), "") << "the enciphering key is not offered";

    addStoredKey(L"addKey", L"K", 128, L"M");
    EXPECT_TRUE(reader.comesToSee("shared##K", keyId(L"K#2")));
    EXPECT_EQ(reader.names(), "shared##K#1, shared##K#2");

    vault(L"rekey");
    EXPECT_EQ(shareValue(L"K"), ownModule() + L",2,2,someone, READER");
    addStoredKey(L"addKeyPair", L"K", 1024, L"M");
    EXPECT_TRUE(reader.comesToSee("shared##K", keyId(L"K#3")));
    EXPECT_EQ(reader.idOf("shared##K#1"), keyId(L"K#1"));
    EXPECT_EQ(stranger.idOf("shared##K"), "");
    EXPECT_EQ(stranger.names(), "");

    vault(L"unshare", {{L"name", L"K"}});
    EXPECT_TRUE(reader.comesToSee("shared##K#1", ""));
    EXPECT_EQ(reader.names(), "");
}

TEST_F(SharingTest, RefusesWhatCannotBeSharedAndKeepsASharedKeyUntilItIsWithdrawn) {
    vault(L"addKey", {{L"name", L"InMemory"}, {L"length", 128}});
    registry.set(kShareTree + L"\\M", L"other,1,1,reader");
    EXPECT_EQ(refusal(L"share", offer(L"Absent", L"a")), L"The name does not exist");
    EXPECT_EQ(refusal(L"share", offer(L"InMemory", L"a")), L"The key is not persisted");
    EXPECT_EQ(refusal(L"share", offer(L"K", L" , ")), L"ShareToExeNames must not be empty");
    EXPECT_EQ(refusal(L"share", offer(L"M", L"a")), L"The keyname is already shared by another exe");
    EXPECT_EQ(refusal(L"unshare", {{L"name", L"M"}}), L"The key is not shared");
    refusal(L"isShared", {{L"name", L"K"}});

    vault(L"share", offer(L"K", L"a"));
    restart();
    vault(L"isShared", {{L"name", L"k"}});
    EXPECT_EQ(refusal(L"share", offer(L"K", L"b")), L"The key is already shared");
    EXPECT_EQ(refusal(L"remove", {{L"name", L"K"}}), L"Remove of shared key is not allowed");

    vault(L"clear");
    EXPECT_EQ(shareValue(L"K"), L"none");
    EXPECT_NE(shareValue(L"M"), L"none");
    refusal(L"isShared", {{L"name", L"K"}});
}

TEST_F(SharingTest, ABadValueHidesNoOther) {
    const std::wstring me = L"," + ownModule();
    const std::wstring bad[] = {L"p,1" + me,   L"p,3,1" + me,    L"p,1,0" + me,           L"p,1,65536" + me,
                                L" ,1,1" + me, L"p\\q,1,1" + me, std::wstring(5000, L'x')};
    for (const std::wstring& value : bad) registry.set(kShareTree + L"\\bad" + std::to_wstring(&value - bad), value);
    registry.setDword(kShareTree + L"\\number", 1);
    registry.set(kShareTree + L"\\valid", L"p,, 2 ,0x2" + me);
    restart();
    EXPECT_EQ(vault(L"list", {{L"name", L"shared##"}}).text(L"names"), L"shared##valid#1, shared##valid#2");
    EXPECT_EQ(refusal(L"latest", {{L"name", L"shared##valid"}}), L"The shared name does not exist or failed to load");
}

TEST_F(SharingTest, AReaderThatMissedTwoRekeysStillGetsANewGeneration) {
    addStoredKey(L"addKey", L"K", 256, L"M");
    // Written behind the publisher's back, so that its rekeys do not announce themselves.
    registry.set(kShareTree + L"\\K", ownModule() + L",1,2," + ownModule());
    ASSERT_TRUE(eventually([] { return keyId(L"shared##K#1") == keyId(L"K#1"); }));
    for (int i = 0; i < 2; ++i) vault(L"rekey");
    EXPECT_EQ(keyId(L"shared##K#2"), keyId(L"K#2"));
}

TEST_F(SharingTest, AStartMendsAValueThatARekeyDidNotReach) {
    registry.set(kShareTree + L"\\K", ownModule() + L",2,1,a,b");
    restart();
    vault(L"init");
    EXPECT_EQ(shareValue(L"K"), ownModule() + L",1,1,a,b");
}

}  // namespace
