#include "tests/support/scripted_peer.h"

#include <algorithm>
#include <stdexcept>

namespace support {
namespace {

constexpr int kFirstBinaryMinor = 4;
constexpr int kFirstProvingMinor = 9;

std::wstring programPath() {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

wire::Message withLies(wire::Message token, const std::vector<wire::Item>& lies) {
    for (const wire::Item& lie : lies) token.set(lie.name, lie.text);
    return token;
}

}  // namespace

std::wstring ScriptedPeer::Packet::chunkId() const {
    const std::wstring text = wire::fromUtf16(std::string_view{body}.substr(0, 4096));
    return text.substr(0, text.find(L'\0'));
}

bool ScriptedPeer::readExactly(std::string& bytes, DWORD timeoutMs) {
    for (size_t done = 0; done < bytes.size();) {
        const size_t count = socket_->read(bytes.data() + done, bytes.size() - done, timeoutMs);
        if (count == 0) return false;
        done += count;
    }
    return true;
}

std::optional<ScriptedPeer::Packet> ScriptedPeer::readPacket(DWORD timeoutMs) {
    std::string word(4, '\0');
    if (!readExactly(word, timeoutMs)) return std::nullopt;
    Packet packet{wire::bigEndianAt(word, 0), {}};
    if (!packet.isControl()) packet.body.resize((packet.word & 0x1FFFFF) - 4);
    if (!readExactly(packet.body, kDeadlineMs)) return std::nullopt;
    return packet;
}

bool ScriptedPeer::waitForClose() {
    while (readPacket()) {
    }
    return socket_->sawEnd();
}

std::string ScriptedPeer::encode(const wire::Message& message) const {
    return minor < kFirstBinaryMinor ? wire::encodeText(message) : wire::encodeBinary(message);
}

bool ScriptedPeer::send(const wire::Message& message) {
    const bool attachmentFollows = minor < kFirstBinaryMinor && !message.attachment.empty();
    return write(wire::packet(encode(message))) && (!attachmentFollows || write(wire::packet(message.attachment)));
}

std::optional<std::string> ScriptedPeer::readPayload() {
    while (const auto packet = readPacket()) {
        if (packet->isControl()) continue;
        if (packet->flags() == wire::kWhole) return packet->body;
        if (packet->flags() & wire::kFastFrame) throw std::runtime_error{"a fast-path frame in place of a message"};

        const std::wstring id = packet->chunkId();
        openChunks_[id].append(packet->body, 2 * (id.size() + 1));
        if (packet->flags() == wire::kLastChunk) return std::move(openChunks_.extract(id).mapped());
    }
    return std::nullopt;
}

std::optional<wire::Message> ScriptedPeer::receive() {
    const auto payload = readPayload();
    if (!payload) return std::nullopt;
    if (minor >= kFirstBinaryMinor) return wire::decodeBinary(*payload);

    bool attachmentFollows = false;
    wire::Message message = wire::decodeText(*payload, attachmentFollows);
    if (attachmentFollows) message.attachment = readPayload().value();
    return message;
}

std::optional<wire::Message> ScriptedPeer::ask(const std::wstring& target, const std::wstring& hint,
                                               std::vector<wire::Item> items) {
    send({.kind = wire::kRequest,
          .queue = target + L",Script",
          .hint = hint,
          .id = L"request-" + std::to_wstring(++requests_),
          .items = std::move(items)});
    return receive();
}

bool ScriptedPeer::respond(const wire::Message& request, int result, std::vector<wire::Item> items, wire::Kind kind) {
    return send({.kind = kind,
                 .queue = request.queue,
                 .hint = {static_cast<wchar_t>(L'0' + result)},
                 .correlationId = request.id,
                 .items = std::move(items)});
}

bool ScriptedPeer::connect(int ownMinor, bool local, const std::vector<wire::Item>& lies) {
    send(withLies(clientFirstToken(ownMinor), {{L"PackageList", package}}));
    const auto first = receive();
    if (!first) return false;
    minor = std::stoi(first->get(L"MinorVersion"));

    wire::Message last = lastToken(*first);
    if (local) answerChallenge(first->get(L"challengeEvent"));
    if (local && minor >= kFirstProvingMinor) addProcessProof(last, first->get(L"authGuid"));
    send(withLies(last, lies));
    const auto answer = receive();
    return answer && answer->get(L"AuthenticatedOk") == L"true";
}

bool ScriptedPeer::accept(int ownMinor, const std::vector<wire::Item>& lies) {
    const auto first = receive();
    if (!first) return false;
    send(withLies(serverFirstToken(*first, ownMinor), {{L"SelectedPackage", package}}));
    minor = ownMinor;
    return receive() && send(withLies(lastToken(*first), lies));
}

wire::Message ScriptedPeer::clientFirstToken(int ownMinor) {
    return {.items = {{L"MajorVersion", L"2"},
                      {L"MinorVersion", std::to_wstring(ownMinor)},
                      {L"PackageList", L"NONE"},
                      {L"clientMarker", L"1111"}}};
}

wire::Message ScriptedPeer::serverFirstToken(const wire::Message& clientToken, int ownMinor) {
    return {.items = {{L"MajorVersion", L"2"},
                      {L"MinorVersion", std::to_wstring(ownMinor)},
                      {L"SelectedPackage", L"NONE"},
                      {L"serverMarker", L"2222"},
                      {L"clientMarker", clientToken.get(L"clientMarker")},
                      {L"authGuid", L"00000000-1111-2222-3333-444444444444"}}};
}

wire::Message ScriptedPeer::lastToken(const wire::Message& otherFirstToken) {
    const std::wstring path = programPath();
    const size_t nameStart = path.rfind(L'\\') + 1;
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const wchar_t* const marker = otherFirstToken.find(L"serverMarker") ? L"serverMarker" : L"clientMarker";
    return {.items = {{L"machineName", L"scripted.example"},
                      {L"langIdName", L"1033"},
                      {L"session", std::to_wstring(session)},
                      {L"exe", path.substr(nameStart, path.rfind(L'.') - nameStart)},
                      {L"pid", std::to_wstring(GetCurrentProcessId())},
                      {L"progFlags", L"0"},
                      {L"programPath", path},
                      {L"userDomainName", L"EXAMPLE\\script"},
                      {L"programName", L"script"},
                      {marker, otherFirstToken.get(marker)}}};
}

bool ScriptedPeer::answerChallenge(const std::wstring& id) {
    const CORE::UniqueHandle event{
        OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Global\\QVM_MESSAGECHANNEL_" + id).c_str())};
    return event && SetEvent(event.get());
}

void ScriptedPeer::addProcessProof(wire::Message& token, const std::wstring& authGuid) {
    proofSection_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, authGuid.size(), nullptr));
    const CORE::UniqueView view{MapViewOfFile(proofSection_.get(), FILE_MAP_WRITE, 0, 0, 0)};
    std::ranges::transform(authGuid, static_cast<char*>(view.get()), [](wchar_t c) { return static_cast<char>(c); });
    token.set(L"guidFileMappingHandle", std::to_wstring(reinterpret_cast<intptr_t>(proofSection_.get())));
}

}  // namespace support
