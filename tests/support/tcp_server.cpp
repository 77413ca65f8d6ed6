#include "tests/support/tcp_server.h"

#include <relaymesh/auth_client.h>

#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_certificates.h"

namespace support {
namespace {

using namespace CORE;

/// Echoes, and adds the serial number of the peer's certificate.
class Vault final : public WorkItem {
    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override {
        Call call{*this, hint, request, response};
        echo(call);
        PropertyBag info;
        QueryAuthInfo(1, info);
        const auto peer = std::bit_cast<PCCERT_CONTEXT>(info.getInt64(L"pPeerCertContext"));
        response.addBinary(L"serial", peer->pCertInfo->SerialNumber.pbData, peer->pCertInfo->SerialNumber.cbData);
        return true;
    }
};

bool describeSender(Call& call) {
    call.item.QueryAuthInfo(0, call.response);
    call.response.add(L"user", call.item.msgUserDomainName());
    call.response.add(L"protocol", mesh().getProtocolName(call.item.GetChannel()));
    return true;
}

void addWorkers(Signal& aborted) {
    addWorker(L"Open", echo, kWorkerWhiteListed);
    addWorker(L"Private", echo);
    addWorker(L"DesktopEcho", echo);
    addWorker(L"Who", describeSender, kWorkerWhiteListed);
    mesh().AddWorkerCertSsl([](void*) -> WorkItem* { return new Vault; }, nullptr, L"Vault", L"", {}, false);
    const auto stall = [&aborted](Call& call) {
        call.item.AcceptingCancel(true);
        tellParent("stalled");
        if (aborted.wait()) tellParent("aborted");
        return true;
    };
    addScriptedWorker(L"Stall", {.onMessage = stall, .onAbort = [&aborted](WorkItem&) { aborted.set(); }});
}

std::string obey(const std::string& line, LogCapture& log) {
    const std::string command = line.substr(0, line.find(' '));
    const std::wstring rest = widen(line.substr(command.size() + 1));
    if (command == "logs") return log.waitFor(rest) ? "yes" : "no";
    if (command == "count") return std::to_string(log.count(rest));
    if (command == "clear") log.clear();
    if (command == "withdraw") mesh().RemoveServerAuthTicket(rest.c_str());
    if (command == "ticket") mesh().AddServerAuthTicket(rest.c_str() + rest.find(L' ') + 1, nullptr, std::stoul(rest));
    return "done";
}

TEST_ROLE(tcpServer) {
    return serveTcp(args);
}

}  // namespace

int serveTcp(const Arguments& args, const std::function<void()>& prepare) {
    LogCapture log;
    Signal aborted;
    const RunningFramework framework{{.name = L"server", .flags = kStartSocketListener, .ready = false}};
    mesh().SetListenPort(static_cast<uint16_t>(std::stoul(args.at(0))));
    addWorkers(aborted);
    if (prepare) prepare();
    if (!Relaymesh::Ready()) return 1;

    tellParent("ready");
    while (const auto line = hearParent()) tellParent(obey(*line, log));
    return 0;
}

TcpServer::TcpServer(const std::string& role)
    : port{freePort()}, process{ChildProcess::role(role, {std::to_wstring(port)})} {
    EXPECT_TRUE(process.waitForLine("ready")) << "the server did not start";
}

Channel TcpServer::connect(const wchar_t* host, channelErrorTypes* error) const {
    return closing(
        mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, host, nullptr, nullptr, nullptr, port, error));
}

std::wstring TcpServer::thumbprint() {
    // Setting up as a server makes the machine's certificate, if it has none yet.
    PropertyBag none;
    EXPECT_EQ(AuthClient{}.initiate(L"TICKETSSL", none), 0u);
    BYTE hash[20] = {};
    DWORD size = sizeof hash;
    CertGetCertificateContextProperty(certificatesIn(L"OstrelPelm").at(0).get(), CERT_SHA1_HASH_PROP_ID, hash, &size);
    wstr spec = L"SHA-1";
    for (const BYTE& byte : hash) spec << wstr::printf(&byte == hash ? L"|%02x" : L":%02x", byte);
    return spec.c_str();
}

void TcpServer::addTicket(const std::string& ticket, unsigned seconds) {
    EXPECT_EQ(process.ask("ticket " + std::to_string(seconds) + ' ' + ticket), "done");
}

void TcpServer::withdrawTicket(const std::string& ticket) {
    EXPECT_EQ(process.ask("withdraw " + ticket), "done");
}

bool TcpServer::logs(const std::string& text) {
    return process.ask("logs " + text, 2 * kDeadlineMs) == "yes";
}

int TcpServer::count(const std::string& text) {
    return std::stoi(process.ask("count " + text).value_or("-1"));
}

void TcpServer::clearLog() {
    EXPECT_EQ(process.ask("clear "), "done");
}

bool TcpServer::stop() {
    process.closeInput();
    return process.wait() == 0u;
}

}  // namespace support
