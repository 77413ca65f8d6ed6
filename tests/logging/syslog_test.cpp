#include <relaymesh/coreportable.h>

#include "tests/logging/log_folder.h"
#include "tests/logging/logger_process.h"
#include "tests/support/free_port.h"

namespace support {
namespace {

using namespace CORE;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

class Syslog : public LogFolder {
protected:
    Syslog() {
        startSockets();
        server_.reset(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        sockaddr_in address{.sin_family = AF_INET};
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        EXPECT_EQ(bind(server_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        getsockname(server_.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        setsockopt(server_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&kDeadlineMs), sizeof(DWORD));
    }

    void sendFrom(const std::wstring& level) {
        registry.set(L"Log\\SyslogSendSpec", L" " + level + L" | 127.0.0.1\t||" + std::to_wstring(port_) + L" ");
    }

    /// The next datagram that one of the tests has asked for.
    std::string receive() {
        for (;;) {
            char buffer[4096];
            const int size = recv(server_.get(), buffer, sizeof buffer, 0);
            if (size < 0) return "nothing";
            std::string datagram(buffer, size);
            if (datagram.find("] test") != datagram.npos) return datagram;
        }
    }

private:
    UniqueSocket server_;
    uint16_t port_ = 0;
};

TEST_F(Syslog, DatagramIsTheLineWithAHeader) {
    sendFrom(L"warn");
    LoggerProcess logger{{"push context", "2 test below", "3 test größer", "5 test " + std::string(2000, 'x')}};

    const std::string line = linesWith(mainLog(), "größer").at(0);
    const size_t stamp = line.find(' ');
    EXPECT_EQ(receive(), "<1>1 " + line.substr(0, stamp) + ' ' + narrow(coreportable::getComputerDomainName()) +
                             " Ostrel Pelm Unknown - - -" + line.substr(stamp, line.find(" {context}") - stamp) +
                             "\r\n");
    EXPECT_EQ(receive().size(), 1024u);
}

TEST_F(Syslog, FollowsTheSettingAndGetsLevelsThatTheFilesDoNot) {
    LoggerProcess logger{{"5 test unsent"}};
    sendFrom(L"Trace");
    ASSERT_TRUE(logger.comesToAnswer("lowest-wanted", "0"));
    logger.log(kTrace, "test trace");
    EXPECT_THAT(receive(), EndsWith("test trace\r\n"));
    EXPECT_THAT(debugLog(), Not(HasSubstr("test trace")));

    LoggerProcess{{"no-syslog", "5 test unsent"}}.finish();
    registry.set(L"Log\\SyslogSendSpec", L"");
    ASSERT_TRUE(logger.comesToAnswer("lowest-wanted", "1"));
    logger.log(kFatal, "test unsent");

    sendFrom(L"Error");
    logger.run("update");
    logger.log(kError, "test again");
    EXPECT_THAT(receive(), EndsWith("test again\r\n"));
}

TEST_F(Syslog, BadSettingIsReportedAtTheStartAndOnAChange) {
    registry.set(L"Log\\SyslogSendSpec", L"Verbose");
    LoggerProcess logger{{"2 test goes on"}};
    EXPECT_THAT(mainLog(), hasInOrder({"' started", " ERROR ", "SyslogSendSpec bad SendLevel = Verbose", "goes on"}));

    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"Trace|a|1|2", "SyslogSendSpec wrong number of parts = 4"},
        {L"|", "SyslogSendSpec wrong number of parts = 0"},
        {L"Trace|127.0.0.1|0", "SyslogSendSpec bad port spec = 0"},
        {L"Trace|127.0.0.1|abc", "SyslogSendSpec bad port spec = abc"},
        {L"Trace|127.0.0.1|5x", "SyslogSendSpec: Unable to resolve address '127.0.0.1', error "},
    };
    for (const auto& [spec, error] : cases) {
        registry.set(L"Log\\SyslogSendSpec", spec);
        EXPECT_TRUE(eventually([&] { return !linesWith(mainLog(), error).empty(); })) << error;
        EXPECT_EQ(logger.run("lowest-wanted"), "1");
    }
}

}  // namespace
}  // namespace support
