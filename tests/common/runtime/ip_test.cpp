/*
 * Tests connecting, listening and the check for the local host on real loopback sockets, with name
 * lookup and socket creation replaced at the end of the code. A lookup of a name in g_hosts gives
 * the listed addresses in order, each resolved by the real function, while other names go straight
 * through. Each test sets the protocol usage in the registry before it calls the library. The host
 * table and the socket counter are shared by the tests: the fixture empties the table, but a test
 * that counts has to reset the counter itself.
 */
#include <relaymesh/coreip.h>
#include <ws2tcpip.h>

#include <map>

#include "tests/common/runtime/runtime_test.h"
#include "tests/support/free_port.h"
#include "tests/support/registry_fixture.h"
#include "wine/stand_in.h"

using namespace CORE;

namespace {

/// Names that resolve to several numeric addresses, in this order.
std::map<std::string, std::vector<std::string>> g_hosts;
int g_socketsMade = 0;

int WSAAPI resolve(const char* host, const char* port, const addrinfo* hints, addrinfo** list) {
    const auto real = RMX_REAL(L"ws2_32.dll", getaddrinfo);
    // A null host is a valid request, as for a wildcard listener, but a string cannot be made from
    // null.
    const auto known = g_hosts.find(host ? host : "");
    if (known == g_hosts.end()) return real(host, port, hints, list);

    addrinfo one = hints ? *hints : addrinfo{};
    // Without a socket type the real lookup gives an entry for each type, and the chain below
    // counts on one entry per address.
    one.ai_socktype = SOCK_STREAM;
    addrinfo** end = list;
    *end = nullptr;
    for (const std::string& address : known->second) {
        // An address that the hints rule out, such as ::1 when only IPv4 is wanted, is skipped and
        // end stays put, so the next answer takes its place in the chain.
        if (real(address.c_str(), port, &one, end) == 0) end = &(*end)->ai_next;
    }
    return *list ? 0 : WSAHOST_NOT_FOUND;
}

/// The made-up lists are spliced from several answers, which Windows cannot free as one.
void WSAAPI freeResolved(addrinfo* list) {
    if (g_hosts.empty()) RMX_REAL(L"ws2_32.dll", freeaddrinfo)(list);
}

SOCKET WSAAPI countedSocket(int family, int type, int protocol) {
    ++g_socketsMade;
    return RMX_REAL(L"ws2_32.dll", socket)(family, type, protocol);
}

struct Ip : RuntimeTest {
    Ip() { support::startSockets(); }
    ~Ip() override { g_hosts.clear(); }

    void use(const wchar_t* usage) { registry.set(L"IpProtocolUsage", usage); }

    /// The address that answered, or nothing.
    std::string reach(const wchar_t* host) {
        wstr address;
        const UniqueSocket socket{coreIP::connect(host, port.c_str(), SOCK_STREAM, IPPROTO_TCP, &address)};
        // The address has to be filled in exactly when a socket came back.
        EXPECT_EQ(!socket, address.empty());
        return utf8(address);
    }

    support::RegistryFixture registry;
    std::wstring port = std::to_wstring(support::freePort());
};

TEST_F(Ip, UsageIsTheWholeTextAndPolicyWins) {
    // Case does not matter but the whole text does: "IPv6 " with a space at the end falls back to
    // IPv4, as an empty text does.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L"IPv4"}, {L"ipv6", L"IPv6"}, {L"IPv6 ", L"IPv4"}, {L"DUAL4", L"Dual4"}, {L"Dual6", L"Dual6"}};
    for (const auto& [text, name] : cases) {
        use(text);
        EXPECT_STREQ(coreIP::ipProtocolUsageName(coreIP::ipProtocolUsage()), name);
    }
    support::RegistryFixture policy{support::kPolicyKey};
    // The last case left Dual6 in the ordinary key, so IPv6 can only come from the policy.
    policy.set(L"IpProtocolUsage", L"IPv6");
    EXPECT_EQ(coreIP::ipProtocolUsage(), coreIP::ProtocolUsage::IPv6);
    EXPECT_STREQ(coreIP::ipProtocolUsageName(static_cast<coreIP::ProtocolUsage>(4)), L"?");
}

TEST_F(Ip, ListenerAndCallerMeetInTheFamiliesTheyShare) {
    g_hosts["both"] = {"127.0.0.1", "::1"};
    const wchar_t* usages[] = {L"IPv4", L"IPv6", L"Dual4", L"Dual6"};
    const std::string v4 = "127.0.0.1";
    const std::string v6 = "::1";
    // One row for each usage of the listener and one column for each of the caller, in the order
    // of usages; an empty text means no connection. An IPv4 listener still answers a Dual6 caller,
    // which tries the other family too.
    const std::vector<std::string> answers[] = {{v4, "", v4, v4}, {"", v6, v6, v6}, {v4, v6, v4, v6}, {v4, v6, v4, v6}};

    for (size_t listening = 0; listening < std::size(usages); ++listening) {
        use(usages[listening]);
        port = std::to_wstring(support::freePort());
        // No one accepts the connections, as the system completes them for a listening socket by
        // itself.
        const UniqueSocket listener{coreIP::listen(nullptr, port.c_str())};
        ASSERT_TRUE(listener) << testing::PrintToString(logLines());

        std::vector<std::string> reached;
        for (const wchar_t* calling : usages) {
            use(calling);
            reached.push_back(reach(L"both"));
        }
        EXPECT_EQ(reached, answers[listening]) << "listening with usage " << listening;
    }
}

TEST_F(Ip, DualUsageTriesOnePreferredAddressThenTheOtherFamilyEachOnANewSocket) {
    g_hosts["many"] = {"127.0.0.1", "127.0.0.2", "::1"};
    use(L"Dual4");
    g_socketsMade = 0;
    EXPECT_EQ(reach(L"many"), "");
    EXPECT_EQ(g_socketsMade, 3);

    using testing::StartsWith;
    EXPECT_THAT(logLines(), testing::ElementsAre("T coreIP: try to connect to 'many', ipusage=Dual4",
                                                 StartsWith("T coreIP: Unable to connect to 127.0.0.1, error 10061"),
                                                 StartsWith("T coreIP: Unable to connect to ::1, error "),
                                                 StartsWith("T coreIP: Unable to connect to 127.0.0.2, error 10061"),
                                                 "D coreIP: Unable to connect to 'many', no address served"));

    const UniqueSocket listener{coreIP::listen(L"127.0.0.2", port.c_str())};
    EXPECT_EQ(logged("T coreIP: no IPv6 address, use IPv4 only"), 1u);
    // This address is tried last, so reaching it shows that two failures do not end the search.
    EXPECT_EQ(reach(L"many"), "127.0.0.2");
}

TEST_F(Ip, WildcardPortIsANumberButNeverOctal) {
    for (const wchar_t* bad : {L"http", L"", L"0", L"65536"}) EXPECT_EQ(coreIP::listen(L"", bad), INVALID_SOCKET);
    EXPECT_EQ(logged("E coreIP: port must be numeric for INADDR_ANY"), 4u);

    // Read as octal, a port such as 50000 written 050000 would become 20480, and the connection
    // below would miss the listener.
    const UniqueSocket listener{coreIP::listen(nullptr, (L"0" + port).c_str())};
    EXPECT_EQ(reach(L"127.0.0.1"), "127.0.0.1");
    const wstr hexadecimal = wstr::printf(L"0x%X", std::stoi(port));
    // The refusal has to come from binding a port already taken, which shows that the number was
    // understood; the log line checked next tells it from a bad number.
    EXPECT_EQ(coreIP::listen(nullptr, hexadecimal), INVALID_SOCKET) << "the same port";
    EXPECT_EQ(logged("E coreIP: Unable to bind socket, error "), 1u);
}

TEST_F(Ip, DatagramSocketIsOnlyBound) {
    // Listening is not possible on a datagram socket, so success shows that this step was left
    // out. With an address given, port 0 is allowed and lets the system choose.
    EXPECT_TRUE(UniqueSocket{coreIP::listen(L"127.0.0.1", L"0", SOCK_DGRAM, IPPROTO_UDP)})
        << testing::PrintToString(logLines());
}

TEST_F(Ip, AddressOfTheWrongFamilyIsRefused) {
    use(L"IPv4");
    EXPECT_EQ(coreIP::listen(L"::1", port.c_str()), INVALID_SOCKET);
    EXPECT_EQ(reach(L"::1"), "");
    EXPECT_EQ(logged("E coreIP: Unable to get listen address, error "), 1u);
    EXPECT_EQ(logged("D coreIP: Unable to resolve address '::1', error "), 1u);
}

TEST_F(Ip, LocalHostIsMatchedWhole) {
    wstr computer = wstr::getComputerName();
    g_hosts[utf8(computer)] = {"192.0.2.1", "fe80::a%1"};
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"localhost", true},    {L"LOCALHOST", false},  {computer.toLower(), true}, {L"elsewhere", false},
        {L"192.0.2.1", true},    {L"192.0.2.10", false}, {L"127.0.0.1", false},      {L"FE80::A", true},
        {L"fe80::a%1", true},    {L"fe80::a%7", true},   {L"fe80::ab", false},       {L"fe80::a:1%1", false},
        {L"192.0.2.1%1", false}, {L"", false},
    };
    for (const auto& [host, local] : cases) EXPECT_EQ(coreIP::isLocalHost(host), local) << support::narrow(host);
}

}  // namespace

RMX_REPLACE(getaddrinfo, resolve);
RMX_REPLACE(freeaddrinfo, freeResolved);
RMX_REPLACE(socket, countedSocket);
