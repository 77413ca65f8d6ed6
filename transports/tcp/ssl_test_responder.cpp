#include "transports/tcp/ssl_test_responder.h"

#include <relaymesh/log.h>

#include <memory>

#include "security/auth_channel.h"

namespace CORE {
namespace {

constexpr size_t kMaxTokenSize = 16384;

bool answerToken(Socket& socket, AuthPackage& package, uint32_t timeoutMs, bool& done) {
    MsgBinary in;
    MsgBinary out;
    in.wipe = out.wipe = true;
    if (!in.resize(kMaxTokenSize)) return false;
    const int count = socket.receive(in.bytes(), timeoutMs);
    return count > 0 && in.resize(count) && package.serverStep(in, out, done) && socket.send(out.bytes());
}

}  // namespace

void sslTestResponder(Socket& socket) {
    const uint32_t timeoutMs = getAuthMsgTimeout();
    const std::unique_ptr<AuthPackage> package{AuthPackage::CreateAuthPackage(kPackageTicketSsl)};
    bool done = false;
    if (package && package->serverSetup(done)) {
        while (!done && answerToken(socket, *package, timeoutMs, done)) continue;
    }
    SysMessage(kWarn, L"Socket Listener: SSL TEST DONE");
}

}  // namespace CORE
