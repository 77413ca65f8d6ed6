/// ExternalChannel: a plug-in's own transport for the framework's channels.
///
/// The plug-in supplies the bytes; the framework frames, authenticates and routes. For outgoing connections it
/// registers a factory under a protocol name, which a host passes to `ConnectChannel` as the port text, with
/// `channelTypes::external`. A connection that arrives is handed over like this:
///
///     auto* channel = new PipeChannel{pipe};
///     channel->AddRef();
///     if (!channel->AuthenticateIncoming()) channel->Abort();
///     channel->Release();
///
/// Layer: transports
/// Ownership: make the object with `new`. It is counted together with its framework channel and deleted with that. The
/// first reference belongs to the connection and is given up when that ends, which can happen at any moment once
/// authentication has begun; whoever uses the object afterwards needs a reference of their own.
/// Threading: one thread receives while another sends, and `ChannelClose` may come from a third. The registry may be
/// used from any thread.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>

#include <cstdint>

namespace CORE {

class MessageChannelExternal;

class RMX_API ExternalChannel {
public:
    /// Makes a new, unconnected object. It runs under the registry's lock.
    using Factory = ExternalChannel* (*)();

    ExternalChannel(const ExternalChannel&) = delete;
    ExternalChannel& operator=(const ExternalChannel&) = delete;
    virtual ~ExternalChannel();

    // ---- What the plug-in supplies. Any text may be null; a time limit of 0 means none ----

    /// Connects and calls `AuthenticateOutgoing`. After false the framework aborts the channel.
    virtual bool ChannelOpen(const wchar_t* user, const wchar_t* credential, const wchar_t* host, const wchar_t* domain,
                             const wchar_t* packages) = 0;

    /// The same for `ConnectChannelByTicket`. Fails unless overridden.
    virtual bool ChannelOpenTicket(const wchar_t* host, const wchar_t* ticket);

    /// Closes the connection, if there is one, and ends every blocked receive and send. Called once.
    virtual void ChannelClose(bool graceful) = 0;

    /// Waits for at least one byte and returns how many were read; 0 when the connection has ended or time ran out.
    virtual int ChannelRecv(char* buffer, uint32_t length, uint32_t timeoutMs) = 0;

    /// Writes all of the bytes.
    virtual bool ChannelSend(const char* data, uint32_t length, uint32_t timeoutMs) = 0;

    // ---- The framework's channel ----

    long AddRef();
    long Release();

    /// Ends the channel; later calls do nothing.
    void Abort();

    /// The channel has begun to end, or the framework has.
    [[nodiscard]] bool isAborted() const;

    /// Before authenticating: the packages to offer or accept, separated by commas. False for no text.
    bool SetAuthPackages(const wchar_t* list);

    /// Before authenticating: offers "TICKETSSL" alone, with this ticket. The credential is then the server's
    /// thumbprint.
    void SetAuthTicket(const wchar_t* ticket);

    /// Before authenticating: puts a package in front of the others. False when it is not registered.
    bool SetPreferredAuthPackage(bool incoming, const wchar_t* name);

    /// Run the server's and the client's side of the negotiation on this thread. On success the channel is live.
    bool AuthenticateIncoming();
    bool AuthenticateOutgoing(const wchar_t* peerName, const wchar_t* domain, const wchar_t* user,
                              const wchar_t* credential);

    /// After `AuthenticateOutgoing` to a server on this machine: tells an older one which process this is.
    void AuthenticateLocal();

    /// Cuts the channel when nothing arrives for so long; 0 stands for the configured time.
    void UseKeepAlive(uint32_t milliseconds);

    /// Has no effect: the package decides whether packets are encrypted.
    void SkipEncrypt() {}

    // ---- The registry of protocols. Names are case-sensitive ----

    /// False for an empty, taken or built-in name (the last in any case), and without a factory.
    static bool AddChannelProtocol(const wchar_t* name, Factory factory);

    /// Channels of the protocol that are open live on.
    static void RemoveChannelProtocol(const wchar_t* name);

    [[nodiscard]] static bool IsChannelProtocolInstalled(const wchar_t* name);

    /// Sorted.
    [[nodiscard]] static corestrvec<wchar_t> GetExternalChannelProtocols();

    /// What the protocol's factory makes; null for an unknown name.
    [[nodiscard]] static ExternalChannel* create(const wstr& name);

protected:
    explicit ExternalChannel(const wchar_t* protocolName);

private:
    friend class MessageChannelExternal;

    MessageChannelExternal* const channel_;
};

}  // namespace CORE
