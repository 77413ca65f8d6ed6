/// What the node manager and its clients say to each other to set up a direct channel.
///
///     sender                      node manager                     owner of the worker
///        | -- request ---------------> |  held                            |
///        | <-- Initiate -------------- | -- Initiate, Server -----------> |
///        | <=================== connect and authenticate ===============> |
///        | -- token -----------------> | <-- token ---------------------- |
///        | <-- Readdressed (request) - |                                  |
///        | <-- final: who the peer is  | -- final: who the peer is -----> |
///        | ==================== the request, and all later ones ========> |
#pragma once

#include <relaymesh/message.h>

namespace CORE::direct {

inline constexpr wchar_t kCreateHint[] = L"DirectSharedMemoryCreate";

/// In the node manager, on a held message: the id of the channel that it was to leave by.
inline constexpr wchar_t kTargetMarker[] = L"__!%&_DMSC_Target_Id_$@#__";

// The two steps.
inline constexpr wchar_t kInitiate[] = L"Initiate";
inline constexpr wchar_t kTargetId[] = L"targetId";
inline constexpr wchar_t kTargetPid[] = L"targetPid";
inline constexpr wchar_t kShareName[] = L"shareName";
inline constexpr wchar_t kServer[] = L"Server";
inline constexpr wchar_t kToken[] = L"channel";
inline constexpr wchar_t kResult[] = L"Result";
inline constexpr wchar_t kPeerSecureParams[] = L"peerSecureParams";

/// The answer that gives a held message back to its sender holds the target id, the worker's own name, the hint and the
/// kind of the message, with the message's bag beside them as the sub-bag kMessageBody. A bag at the depth limit would
/// be one level too deep there: its answer is the message's bag itself, with those items in the sub-bag kReaddressing.
/// A peer that knows only the first form drops that message unanswered, and its sender waits out its limit; no node
/// manager could give such a message back before.
inline constexpr wchar_t kOriginalName[] = L"originalName";
inline constexpr wchar_t kQueueHint[] = L"queueHint";
inline constexpr wchar_t kMessageStyle[] = L"messageStyle";
inline constexpr wchar_t kMessageBody[] = L"messageBody";
inline constexpr wchar_t kReaddressing[] = L"__!%&_DMSC_Readdressing_$@#__";

/// The answer to a request that has come along a route, as from another machine, must retrace it.
inline bool hasRouteBack(const Message& message) {
    return message.GetResponseQueue().front() == L'[';
}

}  // namespace CORE::direct
