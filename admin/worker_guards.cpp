#include "admin/worker_guards.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <optional>

#include "admin/system_operations.h"
#include "workers/framework.h"

namespace CORE {

constinit ProcessWide<SecuredQueues> g_securedQueues;

namespace {

struct Sender {
    wstr executablePath;
    unsigned long session;
    unsigned long pid;
    bool proven;
};

struct Reservation {
    wstr ownerPath;
    std::optional<unsigned long> session;
};

/// The sender's channel, also for a post that came while it closed.
const MessageChannel* senderChannel(const WorkItem& request) {
    return request.get_pint()->senderChannel();
}

bool checksApplyTo(const WorkItem& request) {
    return senderChannel(request) && g_messaging->hasStartFlag(kStartNodeManager) &&
           g_messaging->hasStartFlag(kStartSocketListener);
}

template <class Check>
bool bothSendersPass(const WorkItem& request, Check passes) {
    const PeerIdentity& peer = senderChannel(request)->peer();
    return passes({request.msgExecutablePath(), request.msgSessionId(), request.msgPid(), request.msgSecureParams()}) &&
           passes({peer.exePath, peer.session, peer.pid, peer.secureParams});
}

const SecuredQueues& securedQueues() {
    SecuredQueues& queues = *g_securedQueues;
    const coresync lock{queues.loadLock};
    if (!queues.loaded) {
        queues.ownerByName.assignAll(wstr::enumRegistryValues(productRegPath() + L"\\Node Manager\\SecuredQueues"));
        queues.ownerBySessionPrefix.assignAll(
            wstr::enumRegistryValues(productRegPath() + L"\\Node Manager\\SecuredSessionQueues"));
        queues.loaded = true;
    }
    return queues;
}

/// Workers are found by collation, which passes over some characters and takes others for digits. This is `name` as
/// that look-up sees it, so that no other spelling of a secured name goes unjudged.
wstr asCollated(const wstr& name) {
    constexpr std::wstring_view kDigits = L"0123456789";
    wstr plain;
    for (const wchar_t c : name) {
        const auto same = [c](std::wstring_view other) { return wstr::equalsi(std::wstring_view{&c, 1}, other); };
        if (same(L"")) continue;
        const auto digit = std::ranges::find_if(kDigits, [&](wchar_t d) { return same({&d, 1}); });
        plain << (digit == kDigits.end() ? c : *digit);
    }
    return plain;
}

std::optional<Reservation> reservationOf(const wstr& name) {
    const SecuredQueues& queues = securedQueues();
    if (const auto entry = queues.ownerByName.find(name.c_str()); entry != queues.ownerByName.end())
        return Reservation{entry->second, std::nullopt};

    const wstr plain = asCollated(name);
    const wstr prefix = withoutSessionId(plain);
    const auto entry = queues.ownerBySessionPrefix.find(prefix.c_str());
    if (prefix.length() == plain.length() || entry == queues.ownerBySessionPrefix.end()) return std::nullopt;
    return Reservation{entry->second, plain.substr(prefix.length()).toUInt(/*noOctal=*/true)};
}

wstr comparablePath(const wstr& path) {
    return wstr::dropSuffix(wstr::normalizePath(path));
}

bool holdsReservation(const Sender& sender, const wstr& name, const Reservation& reservation) {
    if (reservation.session && *reservation.session != sender.session) {
        SysMessage(kWarn,
                   L"AddWorker '%s' from '%s' failed the secure queue check, queue Sessionid %u does not match exe "
                   L"Sessionid %u",
                   name, sender.executablePath, *reservation.session, sender.session);
        return false;
    }
    if (!sender.proven) {
        SysMessage(kWarn, L"AddWorker '%s' from '%s' failed the secure queue check, the channel is not secure", name,
                   sender.executablePath);
        return false;
    }
    const wstr program = comparablePath(sender.executablePath);
    const wstr owner = comparablePath(reservation.ownerPath);
    if (program.equalsi(owner)) return true;
    SysMessage(kWarn, L"AddWorker '%s' from '%s' failed the secure queue check, the exe does not match the owner '%s'",
               name, program, owner);
    return false;
}

bool owns(const Sender& sender, const Worker& worker) {
    const MessageChannel* owner = worker.owningChannel();
    if (owner && sender.proven && sender.pid == owner->peer().pid) return true;
    SysMessage(kWarn,
               L"Change worker '%s' from '%s' failed the owner check, queue owner pid %u does not match the channel "
               L"exe pid %u",
               worker.name(), sender.executablePath, owner ? owner->peer().pid : 0, sender.pid);
    return false;
}

}  // namespace

bool passesSecuredCheck(const WorkItem& request, const wstr& name) {
    if (!checksApplyTo(request)) return true;
    const std::optional<Reservation> reservation = reservationOf(name);
    return !reservation ||
           bothSendersPass(request, [&](const Sender& sender) { return holdsReservation(sender, name, *reservation); });
}

bool passesOwnerCheck(const WorkItem& request, const Worker& worker) {
    return !checksApplyTo(request) ||
           bothSendersPass(request, [&](const Sender& sender) { return owns(sender, worker); });
}

bool mayPauseAndResume(const WorkItem& request, const Worker& worker) {
    if (!checksApplyTo(request) || !isDeveloperMachine()) return passesOwnerCheck(request, worker);
    SysMessage(kTrace, L"Allowing any process to pause and resume workers");
    return true;
}

}  // namespace CORE
