// The smallest node manager. The processes of this machine connect to it and reach each other's queues through it.
//
//     qvnd [TCP port]
//
// It prints "ready" once it listens, and runs until its input ends.
#include <relaymesh/relaymesh.h>

#include <cstdio>
#include <cwchar>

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

int wmain(int argc, wchar_t** argv) {
    Relaymesh* mesh = Relaymesh::Start(Relaymesh::kTargetNodeManager, Relaymesh::ChannelCallback{}, /*numThreads=*/8);
    if (argc > 1) mesh->SetListenPort(static_cast<unsigned short>(std::wcstoul(argv[1], nullptr, 10)));
    mesh->AddWorker([]() -> WorkItem* { return new Echo; }, L"NodeEcho", L"Returns its request");

    const bool ready = Relaymesh::Ready();
    if (ready) {
        std::puts("ready");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }
    Relaymesh::Shutdown();
    return ready ? 0 : 1;
}
