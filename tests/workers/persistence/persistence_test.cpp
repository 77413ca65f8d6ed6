#include <gmock/gmock.h>
#include <relaymesh/coreexception.h>

#include <atomic>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/framework.h"
#include "tests/support/mutation.h"
#include "tests/support/nested_bag.h"
#include "tests/support/registry_fixture.h"
#include "wine/stand_in.h"
#include "workers/persistence/msgfile.h"

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;

/// While set, this thread notes the whole file after each change to it: what a kill at that moment would leave.
thread_local std::vector<std::string>* t_snapshots = nullptr;

BOOL noting(HANDLE file, BOOL result) {
    if (!t_snapshots) return result;
    std::string& bytes = t_snapshots->emplace_back(GetFileSize(file, nullptr), '\0');
    OVERLAPPED start{};
    DWORD done;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &start);
    return result;
}

BOOL WINAPI writeAndNote(HANDLE file, const void* bytes, DWORD size, DWORD* done, OVERLAPPED* position) {
    return noting(file, RMX_REAL(L"kernel32.dll", WriteFile)(file, bytes, size, done, position));
}

BOOL WINAPI cutAndNote(HANDLE file) {
    return noting(file, RMX_REAL(L"kernel32.dll", SetEndOfFile)(file));
}

/// The thousands of files of these tests need not reach the disk.
BOOL WINAPI skipFlush(HANDLE) {
    return TRUE;
}

bool addNumber(msgfile& file, int number, size_t padding = 40) {
    Message message{MessageKind::Post};
    message.queue = L"Stored";
    message.hint = wstr{number};
    message.bag.set(L"padding", wstr(padding, L'x'));
    return file.add(message);
}

std::vector<int> drain(msgfile& file) {
    std::vector<int> numbers;
    for (MessagePtr message; (message = file.get()) && file.remove();) numbers.push_back(message->hint.toInt());
    return numbers;
}

std::string header(uint32_t head, uint32_t tail, uint32_t magic = 0xCD01FDCD) {
    const uint32_t words[] = {magic, head, tail};
    return {reinterpret_cast<const char*>(words), sizeof words};
}

class PersistenceTest : public testing::Test {
protected:
    PersistenceTest() { settings.set(L"Directories\\MsgFileDir", folder); }

    std::wstring pathOf(const wchar_t* name) const { return folder + L'\\' + name + L".msg"; }

    const std::wstring folder = makeTempFolder();
    RegistryFixture settings;
};

TEST_F(PersistenceTest, TheRingFillsWrapsAndShrinks) {
    msgfile file;
    ASSERT_TRUE(file.open(L"ring", 2));
    int added = 0;
    while (addNumber(file, added)) ++added;
    ASSERT_GE(added, 4);
    ASSERT_LT(added, 10);

    ASSERT_TRUE(file.remove() && file.remove());
    EXPECT_TRUE(addNumber(file, added) && addNumber(file, 0)) << "into the room before the head";
    EXPECT_FALSE(addNumber(file, 1));
    file.close();
    EXPECT_LE(readFile(pathOf(L"ring")).size(), 2048u);

    ASSERT_TRUE(file.open(L"ring", 2));
    std::vector<int> expected;
    for (int number = 2; number <= added; ++number) expected.push_back(number);
    expected.push_back(0);
    EXPECT_EQ(drain(file), expected);
    EXPECT_TRUE(addNumber(file, 7, 5000)) << "an empty file takes a record of any size";
    EXPECT_THAT(drain(file), ElementsAre(7));
    file.close();
    EXPECT_EQ(readFile(pathOf(L"ring")), header(12, 12));
}

TEST_F(PersistenceTest, AKillBetweenAnyTwoWritesLosesNothingThatWasAcknowledged) {
    msgfile file;
    ASSERT_TRUE(file.open(L"live", 2));
    std::minstd_rand random{7};
    std::vector<int> content;
    for (int step = 0; step < 300; ++step) {
        const std::vector<int> before = content;
        std::vector<std::string> snapshots;
        t_snapshots = &snapshots;
        if (random() % 100 < (step % 60 < 30 ? 70 : 30)) {
            if (addNumber(file, step, random() % 80)) content.push_back(step);
        } else if (file.remove()) {
            content.erase(content.begin());
        }
        t_snapshots = nullptr;

        for (const std::string& bytes : snapshots) {
            writeFile(pathOf(L"left"), bytes);
            msgfile reopened;
            ASSERT_TRUE(reopened.open(L"left", 100)) << "step " << step;
            // What was mended must also survive a further record and a further restart.
            const bool added = addNumber(reopened, -1, 400);
            reopened.close();
            ASSERT_TRUE(reopened.open(L"left", 100)) << "step " << step;
            std::vector<int> found = drain(reopened);
            ASSERT_EQ(std::erase(found, -1), added ? 1u : 0u) << "step " << step;
            ASSERT_THAT(found, testing::AnyOf(before, content)) << "step " << step;
        }
    }
}

TEST_F(PersistenceTest, AnyOtherBadFileIsRefusedAndLeftAsItIs) {
    const std::string record("\x04\0\0\0a\0b\0", 8);
    for (const std::string& bytes :
         {std::string{"short"}, header(12, 12, 1), header(8, 12), header(12, 99) + record, header(12, 18) + record,
          header(99, 18) + record, header(12, 20) + std::string("\xFE\xFF\xFF\xFFxxxx", 8)}) {
        writeFile(pathOf(L"bad"), bytes);
        EXPECT_FALSE(msgfile{}.open(L"bad", 1)) << testing::PrintToString(bytes);
        EXPECT_EQ(readFile(pathOf(L"bad")), bytes);
    }
    settings.remove(L"Directories\\MsgFileDir");
    EXPECT_FALSE(msgfile{}.open(L"nowhere", 1));
}

TEST_F(PersistenceTest, DamagedFilesHarmNothing) {
    msgfile file;
    ASSERT_TRUE(file.open(L"seed", 1) && addNumber(file, 1, 2) && addNumber(file, 2, 2) && addNumber(file, 3, 2) &&
                file.remove());
    file.close();
    const std::string seed = readFile(pathOf(L"seed"));
    forEachDamagedCopy(byteView(seed.data(), seed.size()), [&](ByteView bytes) {
        writeFile(pathOf(L"damaged"), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        msgfile damaged;
        if (!damaged.open(L"damaged", 1)) return;
        addNumber(damaged, 4, 2);
        EXPECT_LE(drain(damaged).size(), 8u);
    });
}

// One record that cannot be read back would close the file, and shut in every message behind it.
TEST_F(PersistenceTest, WhateverIsAcceptedCanBeReadBack) {
    const std::wstring_view awkward[] = {L"",   L" ",    L"a b",    L"1",      L"<",        L">",
                                         L"/",  L"\"'",  L"&amp;",  L"=",      L"]]>",      L"\r\n",
                                         L"\t", L"\x01", L"\xD800", L"\xFFFF", {L"a\0b", 3}};
    for (const std::wstring_view text : awkward) {
        Message inName{MessageKind::Post}, inValue{MessageKind::Post}, inBagName{MessageKind::Post},
            inHint{MessageKind::Post};
        inName.bag.add(wstr{text}, L"value");
        inValue.bag.add(L"name", wstr{text});
        inBagName.bag.addBag(wstr{text}, bagOf({{L"a", L"b"}}), true);
        inHint.hint = text;
        for (Message* message : {&inName, &inValue, &inBagName, &inHint}) {
            writeFile(pathOf(L"awkward"), "");
            msgfile file;
            ASSERT_TRUE(file.open(L"awkward", 10));
            const bool accepted = file.add(*message);
            EXPECT_TRUE(accepted || message != &inValue);
            ASSERT_TRUE(addNumber(file, 1));
            EXPECT_EQ(drain(file).size(), accepted ? 2u : 1u) << testing::PrintToString(std::wstring{text});
        }
    }
}

TEST_F(PersistenceTest, AWorkerNeedsItsFileAndLeavesItFreeForTheNext) {
    const RunningFramework framework;
    Signal handled;
    const auto note = [&](Call&) { return handled.set(), true; };
    addWorker(L"Again", note, kWorkerPersistent);
    mesh().RemoveWorker(L"Again");
    addWorker(L"Again", note, kWorkerPersistent);
    EXPECT_EQ(ask(L"Again").result, respType::Ok);
    EXPECT_TRUE(handled.wait());
    mesh().RemoveWorker(L"Again");

    writeFile(pathOf(L"Again"), "short");
    EXPECT_THROW(addWorker(L"Again", note, kWorkerPersistent), coreException);
    EXPECT_EQ(ask(L"Again").result, respType::NoQueueHandler);
}

TEST_F(PersistenceTest, ABagAtTheDepthLimitIsStoredAndHandledWhole) {
    const RunningFramework framework;
    const PropertyBag deepest = nestedBag(PropertyBag::kMaxDepth);
    std::atomic<bool> whole = false;
    Signal handled;
    const auto check = [&](Call& call) {
        whole = call.request == deepest;
        return handled.set(), true;
    };
    addWorker(L"Deep", check, kWorkerPersistent);
    EXPECT_EQ(ask(L"Deep", L"Test", deepest).result, respType::Ok);
    ASSERT_TRUE(handled.wait());
    EXPECT_TRUE(whole);
}

TEST_ROLE(storeAndHang) {
    const RunningFramework framework;
    addWorker(L"Stored", [](Call&) { return SleepEx(INFINITE, FALSE) == 0; }, kWorkerPersistent);
    for (const wchar_t* hint : {L"one", L"two", L"three"}) {
        if (ask(L"Stored", hint, bagOf({{L"text", L"a\tb <&>"}})).result != respType::Ok) return 1;
    }
    tellParent("acknowledged");
    return hearParent() ? 0 : 1;
}

TEST_F(PersistenceTest, TheNextRunReplaysInOrderAndARefusalPausesWithoutLoss) {
    auto child = ChildProcess::role("storeAndHang");
    ASSERT_EQ(child.readLine(), "acknowledged");
    child.kill();

    std::vector<std::wstring> seen;
    Signal paused, finished;
    {
        const RunningFramework framework;
        const auto replay = [&](Call& call) {
            seen.emplace_back(call.hint.view());
            EXPECT_EQ(call.request.get(L"text", L""), L"a\tb <&>");
            if (call.hint == L"three") finished.set();
            return call.hint != L"two" || paused.isSet();
        };
        const auto noteState = [&](WorkItem&, int state) {
            if (state == WorkItem::Paused) paused.set();
        };
        addScriptedWorker(L"Stored", {.onMessage = replay, .onState = noteState}, kWorkerPersistent);
        ASSERT_TRUE(paused.wait());
        EXPECT_EQ(ask(L"Stored").result, respType::QueuePaused);
        Relaymesh::Continue();
        ASSERT_TRUE(finished.wait());
        EXPECT_EQ(ask(L"Stored", L"big", {}, {.attachment = {1}}).bag.getErrorText(), L"Persistent file write failure");
    }
    EXPECT_THAT(seen, ElementsAre(L"one", L"two", L"two", L"three"));
}

}  // namespace
}  // namespace CORE

RMX_REPLACE(WriteFile, CORE::writeAndNote);
RMX_REPLACE(SetEndOfFile, CORE::cutAndNote);
RMX_REPLACE(FlushFileBuffers, CORE::skipFlush);
