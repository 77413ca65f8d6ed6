/// AuthClient runs one registered security package over a transport of the host's own: the host carries the tokens, and
/// afterwards has its messages wrapped and unwrapped. No channel is involved.
///
/// Layer: security
/// Ownership: the object owns its package. Copies drive the same package, which lives until the last of them is gone.
/// Threading: one thread at a time, except that a `wrap` and an `unwrap` may overlap.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>

#include <memory>

namespace CORE {

/// Operations return 0 for success; ERROR_DEV_NOT_EXIST (55) while there is no package; else the package's status, or
/// ERROR_INVALID_FUNCTION (1) when it recorded none. Buffers mean what they mean in <relaymesh/auth_package.h>.
class RMX_API AuthClient {
public:
    AuthClient();
    AuthClient(const AuthClient& other);
    AuthClient& operator=(const AuthClient& other);
    ~AuthClient();

    /// Starts afresh: as the client, whose first token is put in `firstToken`, or without one as the server. The three
    /// texts are the client's credentials. A null name gives ERROR_INVALID_PARAMETER (87).
    unsigned long initiate(const wchar_t* packageName, PropertyBag& setup, MsgBinary* firstToken = nullptr,
                           const wchar_t* first = nullptr, const wchar_t* second = nullptr,
                           const wchar_t* third = nullptr);

    /// Takes the peer's next token. Send `out`, unless it is empty, even when `done`. A failure discards the package.
    unsigned long consumeToken(MsgBinary& in, MsgBinary& out, bool& done);

    /// A failure of these two leaves the package in place.
    unsigned long wrap(MsgBinary& data, MsgBinary* header = nullptr, MsgBinary* trailer = nullptr);
    unsigned long unwrap(MsgBinary& data, MsgBinary* plain = nullptr);

    void getCapabilities(PropertyBag& out);

private:
    struct AuthClientInt;
    std::shared_ptr<AuthClientInt> private_;
};

}  // namespace CORE
