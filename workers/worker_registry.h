/// Adding, finding, announcing, pausing and removing the workers of the process.
///
/// Each function takes the main lock itself. Only the look-ups may be called with that lock held: the others reach into
/// workers, whose locks come first.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/ref.h>

#include <string_view>
#include <vector>

#include "workers/worker.h"

namespace CORE {

inline constexpr wchar_t kSystemQueue[] = L"System";
inline constexpr wchar_t kSystemQueueDescription[] = L"The Builtin Relaymesh Administration Queue";

/// The flags of a worker that a node manager gives to its placeholder.
inline constexpr unsigned long kPlaceholderFlags = kWorkerWhiteListed | kWorkerReplacesAnnounced;

/// The worker that a message to `name` reaches, which may be a per-session one; null when there is none.
[[nodiscard]] Ref<Worker> FindWorker(std::wstring_view name);

/// The channel to the process that registered the worker `name` here; null for a worker of this process, or none.
[[nodiscard]] Ref<MessageChannel> owningChannelOf(const wstr& name);

/// The installed workers, in the order of their names.
[[nodiscard]] std::vector<Ref<Worker>> allWorkers();

/// The body of every `AddWorker`: installs a worker of this process and announces it.
void AddWorkerImpl(WorkerSpec spec);

/// Publishes a new worker with its white lists and tells it its state. Throws when the name is taken, before `Start`
/// and when its message file fails; false when the framework, or the worker's owning channel, is going down. A worker
/// that was not installed leaves no trace.
bool InstallWorker(const Ref<Worker>& worker, const corestrvec<wchar_t>& whiteListedOperations = {});

/// Takes this very worker, on which the caller holds a reference, away and shuts it down. False when it was no longer
/// installed.
bool uninstallWorker(Worker& worker);

/// Tells the host, or the process behind a placeholder, that the worker has been paused or resumed.
void announceState(Worker& worker);

/// The bodies of `Relaymesh::Pause` and `Continue`.
void PauseImpl();
void ContinueImpl();

/// At shutdown: ends the waits for workers, then the workers, then the dispatch queue.
void stopWorkers();

/// A channel is gone: its placeholders go with it, and the requests that came by it are aborted.
void workersOnChannelDelete(MessageChannel& channel);

}  // namespace CORE
