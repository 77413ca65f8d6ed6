/// The operations of the "System" queue. Each returns whether it is answered Ok; system_worker.cpp gives them their
/// names.
///
/// They run on a thread of the dispatch queue with no lock held, for a sender that the authorisation has admitted.
#pragma once

#include <relaymesh/message.h>
#include <relaymesh/property_bag.h>

#include <algorithm>
#include <span>

#include "admin/system_worker.h"
#include "workers/work_item_int.h"

namespace CORE {

/// One request as an operation sees it.
struct SystemCall {
    SystemWorker& item;
    PropertyBag& request;
    PropertyBag& response;

    /// The channel whose peer sent the request; null for a sender in this process. What judges the sender asks this,
    /// since a post that came while its channel closed has lost that channel.
    [[nodiscard]] MessageChannel* sender() const { return item.get_pint()->senderChannel(); }

    /// A text of the request, up to its first zero: what is judged is then also what is used. Empty when it is missing.
    [[nodiscard]] wstr text(const wchar_t* name) const { return request.get(name, L"").c_str(); }

    /// A 32-bit number of the request, written with or without a sign: -1 is 0xFFFFFFFF.
    [[nodiscard]] unsigned long number(const wchar_t* name, unsigned long fallback) const {
        return static_cast<unsigned long>(std::min<int64_t>(request.getInt64(name, fallback), ULONG_MAX));
    }

    /// The bag of a message that the request asks to have sent. That message goes out as this process's own, so nothing
    /// in it may claim another sender.
    [[nodiscard]] PropertyBag messageBody() const {
        Message onward;
        onward.bag.attach(request, L"MessageBody");
        onward.DropSenderClaims();
        return onward.bag;
    }

    /// Makes `reason` the response, and returns false.
    bool fail(const wchar_t* reason) const {
        response.setError(reason);
        return false;
    }

    /// The same with the system's code and text for a refusal.
    bool denyAccess() const {
        response.setError(ERROR_ACCESS_DENIED, nullptr);
        return false;
    }

    /// Sends a request on the sender's behalf and makes its answer the response.
    bool relay(const wchar_t* queue, const wchar_t* hint, const PropertyBag& bag,
               MessageChannel* channel = nullptr) const {
        return item.SendMsg(queue, hint, bag, response, nullptr, nullptr, channel) == respType::Ok;
    }
};

struct SystemOperation {
    const wchar_t* name;
    bool (*serve)(const SystemCall& call);
};

/// Names are compared whole and without regard to case. Null when none matches.
[[nodiscard]] const SystemOperation* findOperation(std::span<const SystemOperation> table, const wstr& hint);

/// The setting "DeveloperMachine", as it stands now.
[[nodiscard]] bool isDeveloperMachine();

/// Crashes, delays and the like: served only on a developer's machine.
[[nodiscard]] std::span<const SystemOperation> developerOperations();

namespace operation {

// general_operations.cpp
bool ping(const SystemCall& call);
bool echo(const SystemCall& call);
bool test(const SystemCall& call);
bool pause(const SystemCall& call);
bool resume(const SystemCall& call);
bool shutdown(const SystemCall& call);
bool getSocketPort(const SystemCall& call);
bool sharedMemReaderStat(const SystemCall& call);
bool setLangId(const SystemCall& call);
bool resetTranslator(const SystemCall& call);
bool writeWindowsEvent(const SystemCall& call);

// definition.cpp, diagnostics.cpp
bool getRelaymeshVersion(const SystemCall& call);
bool definition(const SystemCall& call);
bool diag(const SystemCall& call);

// worker_registration.cpp
bool addWorker(const SystemCall& call);
bool workerOperationWhiteList(const SystemCall& call);
bool removeWorker(const SystemCall& call);
bool pauseWorker(const SystemCall& call);
bool resumeWorker(const SystemCall& call);

// worker_queries.cpp
bool list(const SystemCall& call);
bool queryWorker(const SystemCall& call);
bool isWorkerInstalled(const SystemCall& call);
bool waitForServerAndPostMsg(const SystemCall& call);

// broadcast.cpp
bool broadcast(const SystemCall& call);

// channel_operations.cpp
bool channels(const SystemCall& call);
bool channelForward(const SystemCall& call);

// session_operations.cpp
bool createRemoteSessionChannel(const SystemCall& call);
bool getAuthSslCertificateProperties(const SystemCall& call);
bool getAccessTicket(const SystemCall& call);
bool authTicket(const SystemCall& call);

// plugin_operations.cpp
bool plugins(const SystemCall& call);
bool isPluginLoaded(const SystemCall& call);
bool loadPlugin(const SystemCall& call);
bool unloadPlugin(const SystemCall& call);
bool reloadPlugin(const SystemCall& call);

// registry_operations.cpp
bool readRegistry(const SystemCall& call);
bool writeRegistry(const SystemCall& call);

// service_operations.cpp
bool getWindowsServiceState(const SystemCall& call);
bool setWindowsServiceState(const SystemCall& call);
bool waitForWindowsServiceStateChange(const SystemCall& call);
bool killWindowsService(const SystemCall& call);

}  // namespace operation
}  // namespace CORE
