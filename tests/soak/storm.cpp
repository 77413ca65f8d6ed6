#include "tests/soak/storm.h"

#include <algorithm>
#include <numeric>
#include <random>

#include "tests/soak/client.h"
#include "tests/soak/require.h"
#include "tests/support/free_port.h"

namespace soak {
namespace {

constexpr DWORD kPollMs = 50;
constexpr unsigned kNodeManagerTurn = 4;  ///< One kill in so many.
constexpr DWORD kRecoveryMs = 300;        ///< About as long as a new process takes to connect to all others.

void add(Tally& sum, const Tally& more) {
    for (size_t way = 0; way < sum.size(); ++way)
        std::ranges::transform(sum[way], more[way], sum[way].begin(), std::plus{});
}

uint64_t total(const Tally& tally) {
    uint64_t sum = 0;
    for (const auto& way : tally) sum = std::accumulate(way.begin(), way.end(), sum);
    return sum;
}

void print(const Tally& tally) {
    std::printf("%-14s", "");
    for (const char* outcome : kOutcomeNames) std::printf(" %10s", outcome);
    for (size_t way = 0; way < tally.size(); ++way) {
        std::printf("\n%-14s", kWayNames[way]);
        for (const uint64_t count : tally[way]) std::printf(" %10llu", count);
    }
    std::printf("\n");
}

/// Wine can keep the socket of a process that was killed in the middle of a receive open for good. The peer then learns
/// of the loss only from a time limit, and their defaults are longer than anything may take here.
void shortenTimeLimit(const wchar_t* key, const wchar_t* name) {
    constexpr wchar_t kSeconds[] = L"10";
    const std::wstring path = std::wstring{L"Software\\Ostrel, Inc.\\Ostrel Tavisk\\"} + key;
    require(RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, REG_SZ, kSeconds, sizeof kSeconds) == ERROR_SUCCESS,
            "the registry cannot be written");
}

class Storm {
public:
    explicit Storm(uint32_t seed) : random_{seed} {
        for (size_t number = 0; number < kClients; ++number) clients_.emplace_back(number, port_, random_());
    }

    Tally tally() {
        Tally sum = ofTheDead_;
        for (Client& client : clients_) add(sum, client.tally());
        return sum;
    }

    void awaitRequests(uint64_t count) {
        while (total(tally()) < count) Sleep(kPollMs);
    }

    void awaitRecovery() {
        for (size_t number = 0; number < clients_.size(); ++number) {
            std::string missing;
            if (support::eventually([&] { return (missing = clients_[number].unreached()).empty(); })) continue;
            tally();  // Names a client that has ended.
            fail("the mesh does not recover: client " + std::to_string(number) + ": " + missing);
        }
    }

    /// One blow in three falls while the others are still connecting to the last victim's successor.
    bool strikesEarly() {
        if (random_() % 3 != 0) return false;
        Sleep(random_() % kRecoveryMs);
        return true;
    }

    void replaceNodeManager() {
        nodeManager_.kill();
        nodeManager_ = Member::nodeManager(port_);
    }

    /// The first client lives through it all.
    void replaceClient() {
        const size_t number = 1 + random_() % (kClients - 1);
        add(ofTheDead_, clients_[number].tally());
        clients_[number].kill();
        clients_[number] = Client{number, port_, static_cast<uint32_t>(random_())};
    }

    Tally finish() {
        for (Client& client : clients_) client.stopSending();
        const Tally sum = tally();
        for (Client& client : clients_) requireNothingHeld(client);
        requireNothingHeld(nodeManager_);
        for (Client& client : clients_) client.shutDown();
        nodeManager_.shutDown();
        return sum;
    }

private:
    static void requireNothingHeld(Member& member) {
        if (support::eventually([&] { return member.heldJobs() == 0; })) return;
        fail("a worker holds " + std::to_string(member.heldJobs()) + " requests that nobody waits for");
    }

    std::mt19937 random_;
    const uint16_t port_ = support::freePort();
    Member nodeManager_ = Member::nodeManager(port_);
    std::vector<Client> clients_;
    Tally ofTheDead_{};
};

}  // namespace

void runStorm(uint64_t requests, unsigned kills, uint32_t seed) {
    shortenTimeLimit(L"Node Manager", L"KeepAliveTimeoutSeconds");
    shortenTimeLimit(L"Authenticate", L"MsgTimeoutSeconds");
    Storm storm{seed};
    for (unsigned kill = 1; kill <= kills; ++kill) {
        if (!storm.strikesEarly()) {
            storm.awaitRecovery();
            storm.awaitRequests(requests * kill / (kills + 1));
        }
        kill % kNodeManagerTurn == 0 ? storm.replaceNodeManager() : storm.replaceClient();
        if (kill % 10 == 0) std::printf("%u kills, %llu requests\n", kill, total(storm.tally()));
    }
    storm.awaitRecovery();
    storm.awaitRequests(requests);

    const Tally tally = storm.finish();
    print(tally);
    std::printf("%llu requests, each with one right result, through %u kills (%u of the node manager)\n", total(tally),
                kills, kills / kNodeManagerTurn);
}

}  // namespace soak
