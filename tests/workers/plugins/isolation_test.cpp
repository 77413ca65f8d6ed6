// Plug-ins that the example node manager runs in child processes.
#include <set>

#include "tests/support/channels.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/plugins.h"

namespace CORE {
namespace {

using namespace support;

class IsolationTest : public FrameworkTest {
protected:
    IsolationTest() {
        // A folder and a key whose names have to be quoted.
        CreateDirectoryW(folder_.c_str(), nullptr);
        for (const wchar_t* file : {L"qvnd.exe", L"relaymesh.dll", L"relaymesh_heap.dll", L"relaymesh_host.dll.so"})
            copy(file, file);
    }

    void addIsolated(const std::wstring& name) {
        copy(L"test_plugin.dll", name + L".dll");
        plugins.registry.set(plugins.key + L"\\the \"" + name + L"\" key\\filename", name + L".dll");
        isolated_ += name + L'\0';
        const std::string_view bytes{reinterpret_cast<const char*>(isolated_.c_str()), 2 * isolated_.size() + 2};
        plugins.registry.setRaw(L"qvndPluginsToIsolate", REG_MULTI_SZ, bytes);
    }

    ChildProcess startNodeManager() {
        ChildProcess process{folder_ + L"qvnd.exe", {std::to_wstring(freePort())}};
        EXPECT_TRUE(process.waitForLine("ready"));
        channel = closing(mesh().ConnectChannel(channelTypes::sharedMemory));
        return process;
    }

    Answer system(const wchar_t* queue, const wchar_t* operation, const PropertyBag& request) const {
        return ask(queue, operation, request, {.channel = channel.get()});
    }

    DWORD processOf(const wchar_t* plugin) const {
        system(L"System", L"IsWorkerInstalled", bagOf({{L"QueueName", plugin}, {L"Timeout", L"-1"}}));
        return ask(plugin, L"Who", {}, {.channel = channel.get()}).bag.getInt(L"pid", 0);
    }

    Plugins plugins{L"qvnd"};
    Channel channel;

private:
    void copy(const std::wstring& built, const std::wstring& name) const {
        EXPECT_TRUE(CopyFileW(besideProgram(built).c_str(), (folder_ + name).c_str(), TRUE));
    }

    const std::wstring folder_ = makeTempFolder() + L"\\node manager\\";
    std::wstring isolated_;
};

TEST_F(IsolationTest, EachListedPlugInRunsOnceInAChildThatEndsWithTheNodeManager) {
    addIsolated(L"first");
    addIsolated(L"second");
    plugins.add(L"inside", {{L"params\\watch", L"1"}, {L"Priority", L"2000"}});
    plugins.add(L"spare", {{L"enabled", L"false"}});
    ChildProcess nodeManager = startNodeManager();

    const DWORD first = processOf(L"first"), second = processOf(L"second");
    EXPECT_EQ(processOf(L"inside"), nodeManager.pid());
    EXPECT_EQ((std::set<DWORD>{0, first, second, nodeManager.pid()}.size()), 4u);
    EXPECT_TRUE(plugins.takeEvents().starts_with("init first;init second;init inside;connected inside;"));

    const std::wstring childsQueue = L"[qvnd\\1\\" + std::to_wstring(first) + L"]System";
    EXPECT_EQ(system(childsQueue.c_str(), L"LoadPlugin", bagOf({{L"FileName", L"spare"}})).result, respType::Ok);
    EXPECT_EQ(processOf(L"spare"), nodeManager.pid()) << "the node manager owns the table";

    const UniqueHandle child{OpenProcess(SYNCHRONIZE, FALSE, first)};
    nodeManager.closeInput();
    EXPECT_EQ(nodeManager.wait(), 0u);
    EXPECT_EQ(WaitForSingleObject(child.get(), kDeadlineMs), WAIT_OBJECT_0);
}

TEST_F(IsolationTest, TheNodeManagerLoadsAPlugInWhoseChildFails) {
    addIsolated(L"shy");
    const ChildProcess nodeManager = startNodeManager();
    EXPECT_EQ(processOf(L"shy"), nodeManager.pid());
    EXPECT_EQ(plugins.takeEvents(), "init shy;");
}

}  // namespace
}  // namespace CORE
