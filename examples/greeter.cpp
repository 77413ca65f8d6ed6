// A service: it offers the queue "Greeter" to every process of the machine, and runs until its input ends.
#include <relaymesh/relaymesh.h>

#include <cstdio>

using namespace CORE;

/// The worker is serial, so its items take turns with this.
static wstr g_salutation = L"Hello";

/// One is made for each request and each broadcast.
class Greeter : public WorkItem {
    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override {
        if (hint != L"Greet") {
            response.setError(L"Greeter only knows Greet");
            return false;
        }
        response.set(L"greeting", g_salutation + L", " + request.get(L"name", L"stranger"));
        response.set(L"caller", msgExecutableName());
        response.setBool(L"direct", GetDirectChannelForWorkItem() != nullptr);
        return true;
    }

    void BroadcastMsg(wstr& eventClass, wstr& eventName, PropertyBag& /*bag*/) override {
        if (eventClass == L"Clock" && eventName == L"Evening") g_salutation = L"Good evening";
    }
};

int main() {
    // A session-side process stays connected to the node manager, and announces its workers there whenever that starts.
    Relaymesh* mesh = Relaymesh::Start(nullptr, /*numThreads=*/2, L"greeter", kStartSessionSide);
    mesh->AddWorker([]() -> WorkItem* { return new Greeter; }, L"Greeter", L"Greets by name",
                    kWorkerSerial | kWorkerAnnounced);
    Relaymesh::Ready();

    while (std::getchar() != EOF) {
    }
    Relaymesh::Shutdown();
}
