// The workers that stand for those of other processes, as the "System" queue describes them.
#include "tests/support/framework.h"
#include "tests/support/pair_channel.h"
#include "tests/support/registry_fixture.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace {

using namespace CORE;
using namespace support;

class Placeholders : public FrameworkTest {
protected:
    Placeholders() { settings_.set(L"Authenticate\\AuthPackagesOutgoing", L"NONE"); }

    static void addPlaceholder(const wchar_t* name, const Ref<PairChannel>& owner) {
        EXPECT_TRUE(InstallWorker(makeRef<Worker>(
            WorkerSpec{.name = name, .description = L"Theirs", .owningChannel = owner, .ownerName = name})));
    }

private:
    RegistryFixture settings_;
};

TEST_F(Placeholders, ListNamesTheProcessOnlyOfAChannelThatHasNegotiated) {
    const ChannelPair unnegotiated;
    ScriptedLink negotiated;
    ASSERT_TRUE(negotiated.connect());
    addPlaceholder(L"Early", unnegotiated.server);
    addPlaceholder(L"Known", negotiated.channel);

    const PropertyBag list = ask(L"System", L"List").bag;
    EXPECT_EQ(list.get(L"Early"), L"Theirs (remote)");
    EXPECT_EQ(list.get(L"Known"),
              wstr::printf(L"Theirs (remote exe=%s, pid=%u)", GetExeBaseName().c_str(), GetCurrentProcessId()));
}

}  // namespace
