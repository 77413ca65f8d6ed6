/*
 * Checks the flat interface from outside and from within. C programs run as child processes, which
 * must print "passed" and exit with 0; where they need a node manager, its port and an account are
 * set up before they start. The other tests run in this process: they compare the header with the
 * exports, provoke exceptions and count what a polled worker does to its poller and its lock.
 */
#include <gmock/gmock.h>
#include <relaymesh/coreexception.h>
#include <relaymesh/polled_worker.h>
#include <relaymesh/rmx.h>

#include <set>

#include "tests/support/files.h"
#include "tests/support/node_manager.h"
#include "tests/support/registry_fixture.h"
#include "wine/sspi/accounts.h"

namespace CORE {
namespace {

using namespace support;

void expectToPass(const wchar_t* program, const Arguments& arguments = {}) {
    ChildProcess host{besideProgram(program), arguments};
    EXPECT_EQ(host.readLine(), "passed") << testing::PrintToString(arguments);
    EXPECT_EQ(host.wait(), 0u);
}

TEST(Flat, EveryDeclaredFunctionIsExportedByItsPlainName) {
    const std::string header = readFile(L"Z:" + widen(FLAT_HEADER));
    std::set<std::string> names;
    // The pattern includes the line break, so only declarations at the start of a line count. The
    // name runs from "rmx_" up to the opening bracket.
    for (size_t at = 0; (at = header.find("\nRMX_API ", at + 1)) != std::string::npos;) {
        const size_t start = header.find("rmx_", at);
        names.insert(header.substr(start, header.find('(', start) - start));
    }
    EXPECT_EQ(names.size(), 101u);
    for (const auto& name : names) EXPECT_TRUE(GetProcAddress(GetModuleHandleW(L"relaymesh"), name.c_str())) << name;
}

TEST(Flat, ACProgramUsesBagsWorkersAndPolling) {
    for (const wchar_t* scenario : {L"bags", L"requests", L"polling"}) expectToPass(L"flat_host.exe", {scenario});
}

TEST(Flat, ACProgramConnects) {
    const NodeManager nodeManager;
    RegistryFixture settings;
    settings.set(L"Node Manager\\Remote Management Port", std::to_wstring(nodeManager.port()));
    ASSERT_TRUE(standin::addAccount(L"lab", L"ann", L"right", standin::Rights::User));
    expectToPass(L"flat_host.exe", {L"channels"});
}

TEST(Flat, InitAndExitRepeatAfterLoadLibrary) {
    expectToPass(L"flat_loader.exe");
}

TEST(Flat, MistakesOfUseThrow) {
    rmx_capi_init_ex(nullptr, 1, L"flat", 0);
    EXPECT_THROW(rmx_capi_init_ex(nullptr, 1, L"flat", 0), coreException);
    PropertyBag bag;
    EXPECT_THROW(rmx_bagGetIndex(&bag, 0), coreException);
    rmx_capi_exit();
}

TEST(PolledWorker, NotifiesOnceAndReleasesTheLockOnlyForAMessage) {
    struct CountingPoller : PolledWorker {
        void notif() override { ++notifications; }
        int notifications = 0;
    } poller;
    // Overrides unlock only to count the calls; nothing is really released.
    struct CountingLock : corecritsec {
        void unlock() override { ++releases; }
        int releases = 0;
    } lock;

    const RunningFramework framework;
    addWorker(L"Pooled", echo);
    addWorker(L"Polled", echo, kWorkerPolled);
    // Only an installed worker of the polled kind can be attached, and a poller without one has
    // nothing to poll.
    EXPECT_FALSE(poller.attach(L"Pooled") || poller.attach(L"Nobody") || poller.poll());
    ASSERT_TRUE(poller.attach(L"Polled"));

    const Pending first{L"Polled"}, second{L"Polled"};
    // The second request arrived while the first was still waiting, so it brings no notification
    // of its own. A poller must therefore drain the queue.
    EXPECT_EQ(poller.notifications, 1);
    EXPECT_TRUE(poller.poll(&lock) && poller.poll(&lock));
    EXPECT_FALSE(poller.poll(&lock));
    // Two polls handled a message and one found none, which makes two releases from three polls.
    EXPECT_EQ(lock.releases, 2);
    EXPECT_EQ(second.answer().result, respType::Ok);
}

}  // namespace
}  // namespace CORE
