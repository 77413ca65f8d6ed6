/// Relaymesh, the one framework object of a process: its life, its workers and its channels.
///
///     auto* mesh = CORE::Relaymesh::Start(nullptr, 4, L"demo");
///     mesh->AddWorker([]() -> CORE::WorkItem* { return new Echo; }, L"Echo", L"Returns its request");
///     CORE::Relaymesh::Ready();
///     mesh->SendMsg(L"Echo", L"Hello", request, response);
///     CORE::Relaymesh::Shutdown();
///
/// Layer: workers
/// Ownership: the object belongs to the library and is valid from load to unload; nobody releases it.
/// Threading: one thread calls `Start` and `Ready`. Everything else may be called from any thread, also from inside a
/// handler. Failures are thrown as coreException.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/channel_types.h>
#include <relaymesh/coreref.h>
#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/message_handler.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/start_flags.h>
#include <relaymesh/work_item.h>

#include <cstdint>

namespace CORE {

class RelaymeshInt;

class RMX_API Relaymesh final : public MessageHandler {
public:
    using channelTypes = CORE::channelTypes;
    using channelErrorTypes = CORE::channelErrorTypes;
    using ChannelType = CORE::ChannelType;
    using ChannelTarget = CORE::ChannelTarget;
    using ChannelEvent = CORE::ChannelEvent;

    /// The two forms in which a host hears that a channel has come or gone. They run with no framework lock held.
    using ConnectionCallback = void (*)(channelTypes type, bool incoming, bool local, const wchar_t* peerName,
                                        bool connected, MessageChannel* channel);
    using ChannelCallback = void (*)(ChannelType type, ChannelEvent event, MessageChannel* channel);

    /// Asked when the "System" queue is told to shut the process down; `channel` is null for a sender in this process.
    using ShutdownCallback = bool (*)(MessageChannel* channel);

    /// The product's own programs, each with a fixed name and start flags.
    enum StartTarget : int { kTargetNodeManager, kTargetSessionManager, kTargetSessionAgent, kTargetClient };

    /// Copies are shallow: both objects share one private part, and only one of them may be destroyed.
    Relaymesh(const Relaymesh&) = default;
    Relaymesh& operator=(const Relaymesh&) = default;

    /// The last `Release` never deletes the object: it throws, unless the framework is shutting down.
    long AddRef() override;
    long Release() override;

    // ---- Life ----

    /// The framework object, also before `Start`.
    [[nodiscard]] static Relaymesh* System();

    /// Creates the thread pools and the built-in queues. `flags` is a set of `StartFlags`; `numThreads` limits the
    /// dispatch queue's threads, and a process that listens needs at least one. A threshold of 0 means 1000 messages.
    /// A null `callback` keeps the present one. Throws unless the previous run has been shut down.
    static Relaymesh* Start(ConnectionCallback callback = nullptr, int numThreads = 0, const wchar_t* name = nullptr,
                            unsigned long flags = 0, int dispatchThreshold = 0, int shareThreshold = 0);

    /// The same for a `StartTarget`. Any other number starts a plain client under the executable's name.
    static Relaymesh* Start(int target, ChannelCallback callback, int numThreads, int dispatchThreshold = 0,
                            int shareThreshold = 0);

    /// Opens the process to the outside: listeners, plug-ins and the connection to the node manager. Add the host's
    /// workers first. False when a critical plug-in failed or the framework is shutting down; a second call does
    /// nothing and returns true.
    static bool Ready();

    /// The first stage of `Shutdown` alone: refuses new work, ends every wait and stops listening.
    static void Stop();

    /// Stops, takes everything apart and waits for every framework thread but the calling one. A second call returns at
    /// once. Afterwards the framework can be started again; a timer that lived through the shutdown must then be too.
    static void Shutdown();

    [[nodiscard]] static bool IsShutdownInProgress();

    /// Null removes the callback.
    static void SetShutdownCallback(ShutdownCallback callback);

    /// The `StartFlags` in force.
    [[nodiscard]] static int QueryFlags();

    /// The name given to `Start`, else the executable's.
    [[nodiscard]] static wstr QueryName();

    /// Whether this process is one of the kinds of server asked about.
    [[nodiscard]] bool IsRunningAsNodeManager(bool clientServer, bool nodeManager) const;

    /// The port of the socket listener that `Ready` starts; 0 means the configured one.
    void SetListenPort(unsigned short port);

    /// False keeps the channels that this process opens from now on from sending keep-alives.
    void UseOutgoingChannelKeepAlive(bool use);

    // ---- Workers. Their names are compared without regard to case ----

    /// Offers the queue `name`; `flags` is a set of `WorkerFlags`. The worker takes over the caller's reference on
    /// `extension`, even when it is refused, unless it has no name. Throws for a missing or taken name and before
    /// `Start`; does nothing during a shutdown.
    void AddWorker(WorkItemFactory factory, const wchar_t* name, const wchar_t* description,
                   unsigned long flags = kWorkerPooled, coreref* extension = nullptr);
    void AddWorker(WorkItemFactory factory, const wchar_t* name, const wchar_t* description, bool pooled, bool paused,
                   bool perSession, bool noStateNotifications);
    void AddWorkerEx(WorkItemFactoryEx factory, void* context, const wchar_t* name, const wchar_t* description,
                     unsigned long flags = kWorkerPooled, coreref* extension = nullptr);

    /// A worker for peers that log in to it with a certificate, as `settings` describes. Other peers are refused unless
    /// `allowOtherAuthPackages`.
    void AddWorkerCertSsl(WorkItemFactoryEx factory, void* context, const wchar_t* name, const wchar_t* description,
                          PropertyBag settings, bool allowOtherAuthPackages, unsigned long flags = kWorkerPooled,
                          coreref* extension = nullptr);

    void AddPersistentWorker(WorkItemFactory factory, const wchar_t* name, const wchar_t* description,
                             bool paused = false, bool perSession = false);

    /// Takes the worker away, answers the requests that wait for it, aborts its items and waits until each has ended,
    /// except one that the calling thread is running. The flag has no effect.
    void RemoveWorker(wstr name, bool unused = false);

    /// Whether a worker of that name is there and not paused, waiting up to `timeoutMs` for that. The node manager is
    /// asked, over the channel to it and with its own wait, only with the start flag `kStartAnnounceWorkers` or for a
    /// queue given to `AddLocalAutoQueueRouting`, and only while that channel is up; otherwise this process's workers
    /// answer. Either way the name is looked up as it is written, so that a name with a route, such as "[]Notary",
    /// waits the whole time and gives false. To wait for a queue of another process, send "IsWorkerInstalled" with its
    /// "QueueName" and a "Timeout" to the node manager's queue "System".
    [[nodiscard]] bool IsWorkerInstalled(wstr name, unsigned long timeoutMs = 0);

    /// Sets the operations of `queue` that every peer may use; none removes the list. Always true.
    bool WorkerOperationWhiteList(const wchar_t* queue, corestrvec<wchar_t>& operations);

    /// Pauses every worker but "System", and resumes every paused one. A paused worker answers QueuePaused.
    static void Pause();
    static void Continue();

    /// The per-session name of a queue: "Chat" in session 3 is "Chat3".
    [[nodiscard]] static wstr UserQueueName(const wchar_t* name, unsigned long sessionId);

    /// `name` without its session id, if it leads to a per-session worker.
    [[nodiscard]] static wstr WorkerPlainName(const wchar_t* name);

    // ---- The fast path ----

    /// Registers a receiver and returns its queue number, which is never used again; 0 on failure.
    uint32_t FastPathWorker(FastPathFunction function, void* context);

    /// A call of the function that has already begun is not waited for.
    void RemoveFastPathWorker(uint32_t queueNumber);

    /// The two ways to be done with an accepted message.
    static void FastPathMessageDelete(rmxMessage* message);
    static void FastPathRedispatch(rmxMessage* message);

    // ---- Channels. A connect returns one reference for the caller, or null; an empty text counts as none ----

    /// Without `machine` the peer is on this one. `portText` counts when `port` is 0; with neither it is the default.
    MessageChannel* ConnectChannel(channelTypes type, const wchar_t* user = nullptr, const wchar_t* password = nullptr,
                                   const wchar_t* machine = nullptr, const wchar_t* domain = nullptr,
                                   const wchar_t* portText = nullptr, const wchar_t* package = nullptr,
                                   unsigned short port = 0, channelErrorTypes* error = nullptr);
    MessageChannel* ConnectChannel(ChannelType type, ChannelTarget target, const wchar_t* user = nullptr,
                                   const wchar_t* password = nullptr, const wchar_t* machine = nullptr,
                                   const wchar_t* domain = nullptr, const wchar_t* portText = nullptr,
                                   const wchar_t* package = nullptr, unsigned short port = 0);

    /// Logs in with a one-shot ticket, to a server whose certificate matches `thumbprintSpec`.
    MessageChannel* ConnectChannelByTicket(channelTypes type, const wchar_t* ticket, const wchar_t* machine,
                                           const wchar_t* custom, const wchar_t* package, const wchar_t* thumbprintSpec,
                                           channelErrorTypes* error = nullptr);

    /// Logs in with a certificate, for the one worker `workerName`.
    MessageChannel* ConnectChannelByCertSsl(channelTypes type, const wchar_t* machine, const wchar_t* workerName,
                                            PropertyBag setup, unsigned short port = 0,
                                            channelErrorTypes* error = nullptr);

    void ChannelAddRef(MessageChannel* channel);
    void ChannelRelease(MessageChannel* channel);

    /// Sends what is queued, closes the channel and gives up the caller's reference. The link between a node manager
    /// and a remote client is cut at once instead, and there the reference stays the caller's. Null is ignored.
    void CloseChannel(MessageChannel* channel);

    /// The channel to the node manager, with one reference for the caller; null while there is none.
    [[nodiscard]] static MessageChannel* GetSessionChannel();

    /// The Windows session that the channel stands for.
    [[nodiscard]] int ChannelClientSessionId(MessageChannel* channel);

    [[nodiscard]] wstr getProtocolName(MessageChannel* channel);

    /// The name of a `channelErrorTypes` value, or "Unknown".
    [[nodiscard]] static wstr channelErrorTypeName(int value);

    [[nodiscard]] static bool IsNodeManagerRunning();

    /// Registers and withdraws a one-shot ticket for incoming connections.
    void AddServerAuthTicket(const wchar_t* ticket, const wchar_t* ticketResponse, unsigned long validSeconds);
    void RemoveServerAuthTicket(const wchar_t* ticket);

    // ---- Plug-ins ----

    /// Pass a connection event on to every plug-in. Call them from the host's callback of the same form.
    static void notifyPlugins(ChannelType type, ChannelEvent event, MessageChannel* channel);
    static void notifyPluginsEx(channelTypes type, bool incoming, bool local, const wchar_t* peerName, bool connected,
                                MessageChannel* channel);

    /// Calls `callback` for each loaded plug-in until it returns false.
    static void EnumPlugins(void* context, bool (*callback)(void* context, wstr modulePath, HINSTANCE module));

    // ---- Languages. Language 0 is the current one; a work item stands for the language of its sender ----

    [[nodiscard]] static wstr Translate(wstr& text, unsigned short languageId);
    [[nodiscard]] static wstr Translate(wstr& text, WorkItem* item);
    [[nodiscard]] static wstr Translate(const wchar_t* text, unsigned short languageId);
    [[nodiscard]] static wstr Translate(const wchar_t* text, WorkItem* item);
    [[nodiscard]] static unsigned short getLanguageId(WorkItem* item);

    /// Looks once for the host's resource libraries, by default beside the executable and under its name.
    static bool InitResourceDll(unsigned int translateResourceId, const wchar_t* directory = nullptr,
                                const wchar_t* baseName = nullptr, unsigned short preferredLanguage = 0);

    /// Makes current the library of `language`, or the one whose string `stringId` is `text`. Null when there is none.
    static HINSTANCE SetResourceInstance(unsigned short language);
    static HINSTANCE SetResourceInstance(const wchar_t* text, unsigned int stringId);

    /// Makes a language available without making it current.
    static HINSTANCE LoadResourceLanguage(unsigned short language);

    [[nodiscard]] static HINSTANCE GetResourceInstance();
    [[nodiscard]] static unsigned short GetResourceLanguage();
    /// Two letters, such as "de".
    [[nodiscard]] static wstr GetResourceLanguageName();
    /// From the current library, else from the English one; empty when neither has it.
    [[nodiscard]] static wstr GetResourceString(unsigned int stringId);

private:
    friend class RelaymeshInt;

    Relaymesh() = default;
    ~Relaymesh() override = default;

    long references_ = 1;
};

}  // namespace CORE
