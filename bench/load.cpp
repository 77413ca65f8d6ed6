#include "bench/load.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>

namespace bench {
namespace {

using namespace std::chrono_literals;
using support::ChildProcess;

constexpr auto kLoadLength = 2s;
/// With a few hundred clients the pools go on growing for a while after each has had its first answer.
constexpr auto kWarmLength = 1s;
constexpr DWORD kStartMs = 300'000;  ///< for a few hundred channels to open on a busy machine

/// One client's round trips, in microseconds, and the time that they took together.
struct Rounds {
    std::vector<double> microseconds;
    double seconds = 0;
};

Timing timingOf(std::vector<double> microseconds) {
    require(!microseconds.empty(), "a client was never answered");
    std::ranges::sort(microseconds);
    return {microseconds[microseconds.size() / 2], microseconds[microseconds.size() * 99 / 100]};
}

std::vector<Action> openClients(Way way, int count, uint16_t port) {
    std::vector<Action> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(openClient(way, port));
        clients.back()();  // so that every channel has been used once before the clock starts
    }
    return clients;
}

/// All clients at once, each on a thread of its own, until the time is up. Once every client has had one answer, all
/// ask for a while longer before the clock starts, so that neither the start of the threads nor the pools that grow for
/// so many at once are counted.
std::vector<Rounds> run(const std::vector<Action>& clients) {
    std::vector<Rounds> rounds(clients.size());
    std::atomic<size_t> cold = clients.size();
    support::Signal warm, go;
    Clock::time_point start;
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            clients[i]();
            if (--cold == 0) warm.set();
            (void)go.wait(INFINITE);
            while (Clock::now() < start) clients[i]();
            for (auto now = Clock::now(); now < start + kLoadLength;) {
                const auto before = now;
                clients[i]();
                now = Clock::now();
                rounds[i].microseconds.push_back(std::chrono::duration<double, std::micro>{now - before}.count());
            }
            rounds[i].seconds = std::chrono::duration<double>{Clock::now() - start}.count();
        });
    }
    const bool warmed = warm.wait(kStartMs);
    start = Clock::now() + kWarmLength;
    go.set();
    threads.clear();
    require(warmed, "the clients were not all answered in time");
    return rounds;
}

const wchar_t* wayName(Way way) {
    return way == Way::sharedMemory ? L"shared" : way == Way::direct ? L"direct" : L"tcp";
}

Way wayNamed(const std::wstring& name) {
    return name == L"shared" ? Way::sharedMemory : name == L"direct" ? Way::direct : Way::tcp;
}

/// A client's rounds as one line: the seconds, then each round trip in microseconds.
std::string lineOf(const Rounds& rounds) {
    std::ostringstream line;
    line << rounds.seconds;
    for (const double microseconds : rounds.microseconds) line << ' ' << static_cast<long>(microseconds);
    return line.str();
}

Rounds roundsOf(const std::string& line) {
    Rounds rounds;
    std::istringstream in{line};
    require(bool{in >> rounds.seconds}, "a client process sent no figures");
    for (double microseconds = 0; in >> microseconds;) rounds.microseconds.push_back(microseconds);
    return rounds;
}

TEST_ROLE(loadClients) {
    startClientSide(L"loader");
    const std::vector<Action> clients = openClients(wayNamed(args.at(0)), std::stoi(args.at(1)), std::stoi(args.at(2)));
    support::tellParent("ready");
    if (support::hearParent()) {
        for (const Rounds& rounds : run(clients)) support::tellParent(lineOf(rounds));
        support::hearParent();  // until every process has finished, so that none ends its channels during the others'
                                // run
    }
    CORE::Relaymesh::Shutdown();
    return 0;
}

std::vector<Rounds> runInProcesses(const Mesh& mesh, Way way, int clients, int processes) {
    std::vector<ChildProcess> children;
    for (int i = 0; i < processes; ++i) {
        const int share = clients / processes + (i < clients % processes ? 1 : 0);
        children.push_back(ChildProcess::roleAs(L"loader.exe", "loadClients",
                                                {wayName(way), std::to_wstring(share), std::to_wstring(mesh.port())}));
    }
    for (ChildProcess& child : children)
        require(child.waitForLine("ready", kStartMs), "a client process did not start");
    for (ChildProcess& child : children) child.writeLine("go");

    std::vector<Rounds> rounds;
    for (int i = 0; i < processes; ++i) {
        for (int client = 0; client < clients / processes + (i < clients % processes ? 1 : 0); ++client) {
            const auto line = children[i].readLine(kStartMs);
            require(line.has_value(), "a client process did not report");
            rounds.push_back(roundsOf(*line));
        }
    }
    for (ChildProcess& child : children) child.closeInput();
    for (ChildProcess& child : children) require(child.wait(kStartMs).has_value(), "a client process did not end");
    return rounds;
}

}  // namespace

double Load::worstWait() const {
    double worst = 0;
    for (const Timing& client : clients) worst = std::max(worst, client.p99);
    return worst / all.median;
}

Load measureLoad(const Mesh& mesh, Way way, int clients, int processes) {
    const std::vector<Rounds> rounds =
        processes == 1 ? run(openClients(way, clients, mesh.port())) : runInProcesses(mesh, way, clients, processes);
    Load load{};
    std::vector<double> all;
    for (const Rounds& client : rounds) {
        load.perSecond += client.microseconds.size() / client.seconds;
        load.clients.push_back(timingOf(client.microseconds));
        all.insert(all.end(), client.microseconds.begin(), client.microseconds.end());
    }
    load.all = timingOf(std::move(all));
    return load;
}

}  // namespace bench
