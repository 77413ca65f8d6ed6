#include "security/process_proof.h"

#include <relaymesh/coresecurity.h>

#include <algorithm>

#include "libs/common/last_error_text.h"

namespace CORE {
namespace {

constexpr int64_t kNoHandle = -1;

/// The first `size` bytes; empty when they cannot be read.
mstr readSection(HANDLE section, size_t size) {
    const UniqueView view{MapViewOfFile(section, FILE_MAP_READ, 0, 0, size)};
    if (!view) return {};
    // The peer chose the section, and a plain read of one without committed pages would fault.
    mstr text(size, '\0');
    return ReadProcessMemory(GetCurrentProcess(), view.get(), text.data(), size, nullptr) ? text : mstr{};
}

bool holdsGuid(const NegotiationStep& step, HANDLE process, int64_t handleValue, const wstr& authGuid) {
    UniqueHandle section;
    if (!process || !DuplicateHandle(process, reinterpret_cast<HANDLE>(handleValue), GetCurrentProcess(), section.put(),
                                     0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return step.fail(channelErrorTypes::authPackage, kInfo,
                         L"Failed to duplicate peer guid mapping handle with error %s", lastErrorText());
    }
    const mstr found = readSection(section.get(), authGuid.length());
    if (!found.empty() && found.view() == authGuid._mstr().view()) return true;
    return step.fail(channelErrorTypes::authPackage, kTrace, L"Auth guid mismatch expected %s but got %s", authGuid,
                     found._wstr());
}

bool isClaimedProgram(const NegotiationStep& step, HANDLE process, PeerIdentity& peer) {
    wchar_t path[MAX_PATH + 1];
    DWORD length = ARRAYSIZE(path);
    if (!QueryFullProcessImageNameW(process, 0, path, &length)) {
        return step.fail(channelErrorTypes::authPackage, kInfo,
                         L"Failed to query the process path using PID %d with error %s", peer.pid, lastErrorText());
    }
    peer.exePath = path;

    DWORD session = 0;
    if (!ProcessIdToSessionId(peer.pid, &session)) {
        return step.fail(channelErrorTypes::authPackage, kInfo,
                         L"Failed to query the session id using PID %d with error %s", peer.pid, lastErrorText());
    }
    const wstr exe = wstr::dropSuffix(wstr::lastPath(path));
    return (exe.equalsi(peer.exe) && session == peer.session) ||
           step.fail(channelErrorTypes::authPackage, kTrace,
                     L"Auth params failed security validation expected session id %d got %d, exe name %s got %s",
                     session, peer.session, exe, peer.exe);
}

}  // namespace

UniqueHandle offerProcessProof(const NegotiationStep& step, const wstr& authGuid, PropertyBag& lastToken) {
    const mstr bytes = authGuid._mstr();
    const auto size = static_cast<DWORD>(authGuid.length());
    UniqueHandle section{
        CreateFileMappingW(INVALID_HANDLE_VALUE, coreSystemLocal{}.attr(), PAGE_READWRITE, 0, size, nullptr)};
    if (!section) {
        step.fail(channelErrorTypes::outOfResources, kInfo,
                  L"Authentication outgoing: failed to create file mapping with error %s", lastErrorText());
        return {};
    }
    const UniqueView view{MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0)};
    if (!view) {
        step.fail(channelErrorTypes::outOfResources, kInfo,
                  L"Authentication outgoing: failed to open file mapping with error %s", lastErrorText());
        return {};
    }
    std::copy_n(bytes.c_str(), std::min<size_t>(size, bytes.length()), static_cast<char*>(view.get()));
    lastToken.addInt64(item::kGuidMappingHandle, reinterpret_cast<int64_t>(section.get()));
    return section;
}

bool verifyProcessProof(const NegotiationStep& step, const wstr& authGuid, const PropertyBag& lastToken,
                        PeerIdentity& peer) {
    const int64_t handleValue = lastToken.getInt64(item::kGuidMappingHandle, kNoHandle);
    if (handleValue == kNoHandle) {
        return step.fail(channelErrorTypes::rmxVersion, kInfo,
                         L"Authentication last token missing guid file mapping handle");
    }
    // Open throughout, so that the id cannot pass to another process between the checks.
    const UniqueHandle process{OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer.pid)};
    peer.secureParams =
        holdsGuid(step, process.get(), handleValue, authGuid) && isClaimedProgram(step, process.get(), peer);
    return peer.secureParams;
}

}  // namespace CORE
