// The smallest node manager. The processes of this machine connect to it and reach each other's queues through it.
//
//     qvnd [TCP port]            prints "ready" once it listens, and runs until its input ends; when it cannot
//                                listen, or has no port from 1 to 65535 to listen on, says so and ends with 1. A port
//                                is read as the library reads its settings: 32889, 032889 and 0x8079 are one port
//
// Without a port it listens on the one of "Management Port", and when that is not set on the port that this machine's
// clients dial: "Remote Management Port", 32111 by default (both under "Node Manager" in the product's key). The
// library itself opens no listener without a port. A TCP port is one for the whole machine: a node manager of another
// Wine prefix may hold it.
//     qvnd -IsolatePlugin NAME   how it starts itself, to keep one plug-in in a process of its own
#include <relaymesh/product.h>
#include <relaymesh/relaymesh.h>

#include <cstdio>
#include <cwchar>
#include <utility>

using namespace CORE;

/// A queue of the node manager's own, which answers with what it was sent.
class Echo : public WorkItem {
    bool MessageHandler(wstr& /*hint*/, PropertyBag& request, PropertyBag& response) override {
        response = request;
        MsgBinary attachment;
        GetBinaryRequestData(attachment);
        SetBinaryResponseData(attachment);
        return true;
    }
};

/// The text of the port to listen on, and where it was found.
struct PortSetting {
    wstr text;
    const wchar_t* origin;  // null for the argument
};

static PortSetting portSetting(const wchar_t* argument) {
    static constexpr wchar_t kDialledPort[] = L"32111";  // what a connect without a port dials when nothing is set
    if (argument) return {argument, nullptr};
    const wstr settings = productRegPath() + L"\\Node Manager\\";
    if (wstr port = wstr::readRegistry(settings + L"Management Port", L""); !port.empty())
        return {std::move(port), L"Management Port"};
    return {wstr::readRegistry(settings + L"Remote Management Port", kDialledPort), L"Remote Management Port"};
}

/// The TCP port that `text` names, read as the library reads its port settings: decimal, or hexadecimal after "0x",
/// with leading zeros ignored rather than read as octal (032889 is 32889). 0 for text that names no port: 0, a number
/// above 65535 (which the library's reading would cut to 16 bits, so that 70194 would listen on 4658), a number with a
/// sign, or text that is no number.
static unsigned short portNumber(const wstr& text) {
    static constexpr unsigned long kLastPort = 65535;
    static constexpr wchar_t kSigns[] = L"+-";
    const wstr number = text.noOctal();
    if (!number.isNum() || number.find_first_of(kSigns) == 0) return 0;
    const unsigned long port = number.toUInt();
    return port <= kLastPort ? static_cast<unsigned short>(port) : 0;
}

/// Whether the socket listener that `Ready` starts listens on `port`. It logs why when it does not.
static bool listensOn(Relaymesh& mesh, unsigned short port) {
    PropertyBag listener;
    mesh.SendMsg(L"System", L"GetSocketPort", PropertyBag{}, listener);
    return listener.getInt(L"listenPort", 0) == port;
}

static bool runNodeManager(const wchar_t* argument) {
    const PortSetting setting = portSetting(argument);
    const unsigned short port = portNumber(setting.text);
    if (port == 0) {
        if (setting.origin)
            std::fprintf(stderr, "qvnd: \"%ls\" holds %ls, which is no TCP port; set one from 1 to 65535\n",
                         setting.origin, setting.text.c_str());
        else
            std::fprintf(stderr, "qvnd: %ls is no TCP port; give one from 1 to 65535\n", setting.text.c_str());
        return false;
    }

    Relaymesh* mesh = Relaymesh::Start(Relaymesh::kTargetNodeManager, Relaymesh::notifyPlugins, /*numThreads=*/8);
    mesh->SetListenPort(port);
    mesh->AddWorker([]() -> WorkItem* { return new Echo; }, L"NodeEcho", L"Returns its request");
    if (!Relaymesh::Ready()) return false;
    if (!listensOn(*mesh, port)) {
        std::fprintf(stderr, "qvnd: cannot listen on TCP port %u, which another program may hold; the log says why\n",
                     unsigned{port});
        return false;
    }

    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return true;
}

/// Runs for as long as the node manager that started it.
static bool runIsolatedPlugin(const wchar_t* name) {
    static coreevent orphaned{nullptr, nullptr, /*initialState=*/FALSE};
    const auto onChannel = [](channelTypes type, bool incoming, bool local, const wchar_t* peer, bool connected,
                              MessageChannel* channel) {
        Relaymesh::notifyPluginsEx(type, incoming, local, peer, connected, channel);
        if (!connected && local && std::wcscmp(peer, L"qvnd") == 0) orphaned.unlock();
    };
    Relaymesh::Start(onChannel, /*numThreads=*/8, wstr{L"qvnd_isolate_"} + name, kStartSessionSide);
    if (!Relaymesh::Ready()) return false;

    coreevent{"qvnd_isolate", nullptr, FALSE, /*global=*/false, /*manualReset=*/TRUE}.unlock();
    orphaned.lock();
    return true;
}

int wmain(int argc, wchar_t** argv) {
    const bool isolated = argc == 3 && std::wcscmp(argv[1], L"-IsolatePlugin") == 0;
    const bool ran = isolated ? runIsolatedPlugin(argv[2]) : runNodeManager(argv[1]);
    Relaymesh::Shutdown();
    return ran ? 0 : 1;
}
