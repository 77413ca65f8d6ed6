#pragma once

#include <map>
#include <optional>
#include <string>

#include "tests/support/deadline.h"
#include "tests/support/socket_pair.h"
#include "tests/support/wire.h"

namespace support {

/// The other end of a channel, played by the test in raw bytes.
class ScriptedPeer {
public:
    struct Packet {
        uint32_t word;
        std::string body;  ///< Empty for a control word.

        bool isControl() const { return word <= 4; }
        uint32_t flags() const { return ~word & 0xFFE00000; }
        std::wstring chunkId() const;
    };

    explicit ScriptedPeer(SocketEndPtr socket) : socket_{std::move(socket)} {}

    // ---- Bytes and packets ----

    bool write(std::string_view bytes) { return socket_->write(bytes.data(), bytes.size()); }

    /// Nothing when the connection ends, or stays silent for `timeoutMs`.
    std::optional<Packet> readPacket(DWORD timeoutMs = kDeadlineMs);

    /// Skips whatever still comes; false when the connection stays open.
    [[nodiscard]] bool waitForClose();
    void close() { socket_->close(); }

    // ---- Messages, in the form that `minor` asks for ----

    std::string encode(const wire::Message& message) const;

    /// As one packet, or two for the text form's attachment.
    bool send(const wire::Message& message);

    /// The next complete message. Chunks are joined, and control words passed over.
    std::optional<wire::Message> receive();

    /// Sends a request with an id and a response queue of its own and returns the next message.
    std::optional<wire::Message> ask(const std::wstring& target, const std::wstring& hint,
                                     std::vector<wire::Item> items = {});

    /// Answers a request that needs no routing back.
    bool respond(const wire::Message& request, int result = 0, std::vector<wire::Item> items = {},
                 wire::Kind kind = wire::kResponse);

    // ---- The negotiation: whole, or step by step for a test that wants to spoil a token ----

    /// As the client. A `local` one answers the challenge and, at minor 9, proves its process. `lies` replace items of
    /// the last token. True when the server sent its own last token.
    bool connect(int ownMinor = 9, bool local = false, const std::vector<wire::Item>& lies = {});

    /// As the server.
    bool accept(int ownMinor = 9, const std::vector<wire::Item>& lies = {});

    static wire::Message clientFirstToken(int ownMinor);
    static wire::Message serverFirstToken(const wire::Message& clientToken, int ownMinor);

    /// Says truthfully which process this is, and echoes the marker that the other side's first token asks for.
    static wire::Message lastToken(const wire::Message& otherFirstToken);

    /// Sets the event of that id; false when it cannot be opened.
    static bool answerChallenge(const std::wstring& id);

    std::wstring package = L"NONE";  ///< What connect() offers and accept() selects: any that has no tokens and
                                     ///< changes no byte.
    int minor = 1;                   ///< As agreed; both first tokens are written at 1.

private:
    bool readExactly(std::string& bytes, DWORD timeoutMs);
    std::optional<std::string> readPayload();
    void addProcessProof(wire::Message& token, const std::wstring& authGuid);

    SocketEndPtr socket_;
    std::map<std::wstring, std::string> openChunks_;
    CORE::UniqueHandle proofSection_;
    int requests_ = 0;
};

}  // namespace support
