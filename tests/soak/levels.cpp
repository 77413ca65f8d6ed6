#include "tests/soak/levels.h"

#include <algorithm>

#include "tests/soak/job.h"
#include "tests/soak/member.h"
#include "tests/soak/require.h"
#include "tests/support/free_port.h"

namespace soak {
namespace {

using namespace CORE;
using support::ProcessUsage;

constexpr wchar_t kOwnQueue[] = L"OwnJobs";
constexpr wchar_t kServiceQueue[] = L"ServiceJobs";
constexpr unsigned kWarmUpRounds = 20;
constexpr size_t kLargeAttachment = 3 << 20;

// A running pool may have a few threads more or less at any time, each with its stack, and the log opens and closes
// its two files. The heap's front end keeps a few empty spans committed, and each thread's caches may hold some; each
// thread that has taken small blocks also has a record of the front end's on the process heap (13,064 bytes now),
// which a thread of a pool may make at any time.
constexpr size_t kFrontEndRecordBytes = 16 << 10;
constexpr ProcessUsage kSlackWhileRunning{
    .threads = 4, .handles = 16, .heapBytes = (12 << 10) + 4 * kFrontEndRecordBytes, .committedBytes = 12 << 20};
constexpr ProcessUsage kSlackAfterShutdown{.threads = 0, .handles = 2, .heapBytes = 1 << 10, .committedBytes = 2 << 20};

struct Gauge {
    const char* process;
    std::function<ProcessUsage()> read;
    ProcessUsage slack = kSlackWhileRunning;
};

bool within(const ProcessUsage& now, const ProcessUsage& before, const ProcessUsage& slack) {
    return now.threads <= before.threads + slack.threads && now.handles <= before.handles + slack.handles &&
           now.heapBytes <= before.heapBytes + slack.heapBytes &&
           now.committedBytes <= before.committedBytes + slack.committedBytes;
}

/// The last round is taken apart in the background, so a reading counts once the next is no lower.
ProcessUsage settled(const Gauge& gauge) {
    constexpr DWORD kIntervalMs = 100;
    for (ProcessUsage last = gauge.read();;) {
        Sleep(kIntervalMs);
        const ProcessUsage now = gauge.read();
        if (within(last, now, {})) return now;
        last = now;
    }
}

void requireLevel(const char* what, unsigned rounds, const std::vector<Gauge>& gauges,
                  const std::function<void()>& round) {
    for (unsigned done = 0; done < kWarmUpRounds; ++done) round();
    std::vector<ProcessUsage> levels(gauges.size());
    std::ranges::transform(gauges, levels.begin(), settled);
    for (unsigned done = 0; done < rounds; ++done) round();

    std::printf("%u %s\n", rounds, what);
    bool level = true;
    for (size_t index = 0; index < gauges.size(); ++index) {
        const Gauge& gauge = gauges[index];
        const ProcessUsage& before = levels[index];
        ProcessUsage after{};
        level &= support::eventually([&] { return within(after = settled(gauge), before, gauge.slack); });
        constexpr size_t kKiB = 1024;
        std::printf(
            "  %-13s threads %2zu -> %2zu   handles %3zu -> %3zu   heap %7zu -> %7zu   committed KiB %7zu -> "
            "%7zu\n",
            gauge.process, before.threads, after.threads, before.handles, after.handles, before.heapBytes,
            after.heapBytes, before.committedBytes / kKiB, after.committedBytes / kKiB);
    }
    require(level, "something leaks");
}

void use(const Channel& channel, const wchar_t* queue, size_t attachmentSize = 0) {
    require(channel && reaches(queue, channel.get(), attachmentSize), "a new channel does not work");
}

void useDirectly(const Channel& channel) {
    use(channel, kServiceQueue);
    require(Relaymesh::GetDirectChannelForQueue(channel.get(), kServiceQueue), "no direct channel came about");
}

Channel awaitService() {
    Channel session;
    require(support::eventually([&] { return (session = sessionChannel()) && reaches(kServiceQueue, session.get()); }),
            "the service does not answer");
    return session;
}

void checkAsClient(unsigned connects, unsigned cycles, uint16_t port) {
    Member nodeManager = Member::nodeManager(port);
    nodeManager.usage();  // It answers once it listens, which spares its clients the pause after a failed connect.
    Member service = Member::idleClient(kServiceQueue);
    std::vector<Gauge> gauges{{"client", support::processUsage},
                              {"node manager", [&] { return nodeManager.usage(); }},
                              {"service", [&] { return service.usage(); }}};

    startAsClient(kOwnQueue);
    awaitService();
    requireLevel("connects over shared memory", connects, gauges, [] { use(connectSharedMemory(), kNodeQueue); });
    requireLevel("connects over TCP", connects, gauges, [&] { use(connectTcp(port), kServiceQueue); });
    requireLevel("connects with a direct channel", connects, gauges, [] { useDirectly(connectSharedMemory()); });
    Relaymesh::Shutdown();

    gauges.front().slack = kSlackAfterShutdown;
    requireLevel("runs as a client", cycles, gauges, [&] {
        startAsClient(kOwnQueue);
        useDirectly(awaitService());
        use(connectTcp(port), kNodeQueue);
        Relaymesh::Shutdown();
    });
    service.shutDown();
    nodeManager.shutDown();
}

void checkAsNodeManager(unsigned cycles, uint16_t port) {
    requireLevel("runs as a node manager", cycles, {{"node manager", support::processUsage, kSlackAfterShutdown}}, [&] {
        startAsNodeManager(port);
        use(connectSharedMemory(), kNodeQueue, kLargeAttachment);
        use(connectTcp(port), kNodeQueue, kLargeAttachment);
        Relaymesh::Shutdown();
    });
}

}  // namespace

void checkLevels(unsigned connects, unsigned cycles) {
    const uint16_t port = support::freePort();
    checkAsClient(connects, cycles, port);
    checkAsNodeManager(cycles, port);
}

}  // namespace soak
