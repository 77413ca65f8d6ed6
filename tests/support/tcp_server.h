// A framework in a process of its own that listens on TCP, and whose log the test can question.
//
//     support::TcpServer server;
//     const auto channel = server.connect();
//     EXPECT_EQ(support::ask(L"Open", L"Hi", {}, {.channel = channel.get()}).result, respType::Ok);
//
// "Open" (white-listed), "Private" and "DesktopEcho" (open to tickets) echo, and so does "Vault", to which peers log in
// with a certificate. "Who" describes the sender. "Stall" tells the parent "stalled", then "aborted" once it is.
#pragma once

#include <gmock/gmock.h>

#include "tests/support/channels.h"
#include "tests/support/child_process.h"

namespace support {

class TcpServer {
public:
    /// `role` is a TEST_ROLE that ends in serveTcp().
    explicit TcpServer(const std::string& role = "tcpServer");

    /// With the default packages.
    Channel connect(const wchar_t* host = L"127.0.0.1", CORE::channelErrorTypes* error = nullptr) const;

    /// What a client with a ticket is to expect of the server's certificate.
    static std::wstring thumbprint();

    void addTicket(const std::string& ticket, unsigned seconds = 0);
    void withdrawTicket(const std::string& ticket);

    /// Waits for a line with `text` in the server's log; `count` does not wait.
    [[nodiscard]] bool logs(const std::string& text);
    [[nodiscard]] int count(const std::string& text);
    void clearLog();

    /// Has it shut down in good order; false unless it did so by the deadline.
    [[nodiscard]] bool stop();

    const uint16_t port;
    ChildProcess process;
};

/// The life of the server's process. `prepare` runs between Start and Ready.
int serveTcp(const Arguments& args, const std::function<void()>& prepare = {});

}  // namespace support
